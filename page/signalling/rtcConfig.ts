// Configuration of every peer connection the page makes: three STUN servers, no TURN.
import { SETTINGS } from "../settings";

export const STUN_PORT = 19302;

export const RTC_CONFIG: RTCConfiguration = {
  iceServers: SETTINGS.stunHosts.map((host) => ({ urls: "stun:" + host + ":" + STUN_PORT })),
};
