// Page entry: the share window, mounted into the document's root element.
import { render } from "preact";
import { HostTransfer } from "./host/hostTransfer";
import { installRtcShim } from "./host/rtcShim";
import { setHostSender } from "./transfer/hostSend";
import { App } from "./ui/App";
import { hostServices } from "./ui/hostServices";

installRtcShim();
// In the application the host sends the files it holds; in a plain browser there are none.
if (window.__skifflyHost) setHostSender(new HostTransfer());
const root = document.getElementById("root");
if (root) render(<App services={hostServices()} />, root);
else console.error("[App] No root element to mount the share window into");
