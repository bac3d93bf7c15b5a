// The encoder alone, without the package's canvas and SVG renderers, which the page
// does not use.
declare module "qrcode/lib/core/qrcode.js" {
  export { create } from "qrcode";
}
