// Configuration of every peer connection the page makes: the built profile's three STUN servers
// or the one the user or the page's server names, no TURN.
import { SETTINGS } from "../settings";

export const STUN_PORT = 19302;

export const RTC_CONFIG: RTCConfiguration = {
  iceServers: SETTINGS.stunServer
    ? [{ urls: SETTINGS.stunServer }]
    : SETTINGS.stunHosts.map((host) => ({ urls: "stun:" + host + ":" + STUN_PORT })),
};
