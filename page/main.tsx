// Page entry: the share window, mounted into the document's root element, with the host's
// parts wired in: its peer connections, its signalling socket and its sender of the files it
// holds.
import { render } from "preact";
import { HostSignallingSocket } from "./adapters/hostSignallingSocket";
import { HostTransfer } from "./adapters/hostTransfer";
import { installRtcShim } from "./host/rtcShim";
import { SIGNALLING_URL, useSignallingSocket } from "./signalling/connection";
import { App } from "./ui/App";
import { hostServices } from "./ui/hostServices";

installRtcShim();
useSignallingSocket(new HostSignallingSocket(), SIGNALLING_URL);
// In the application the host sends the files it holds; in a plain browser there are none.
const hostSender = window.__skifflyHost ? new HostTransfer() : undefined;
const root = document.getElementById("root");
if (root) render(<App services={hostServices(hostSender)} />, root);
else console.error("[App] No root element to mount the share window into");
