// Page entry: the share window, mounted into the document's root element.
import { render } from "preact";
import { installRtcShim } from "./host/rtcShim";
import { SETTINGS } from "./settings";
import { App } from "./ui/App";
import { linkWebFonts } from "./ui/fonts";
import { hostServices } from "./ui/hostServices";

installRtcShim();
linkWebFonts(document, SETTINGS.webFontHost);
const root = document.getElementById("root");
if (root) render(<App services={hostServices()} />, root);
else console.error("[App] No root element to mount the share window into");
