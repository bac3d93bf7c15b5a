export { openEnvelope, sealEnvelope, ENVELOPE_OVERHEAD } from "./envelope";
export { exportShareKeyText, generateShareKey, importShareKeyText } from "./shareKey";
export { FileListCollector } from "./fileListCollector";
export {
  fileInfoOf,
  LIST_PIECE_LENGTH,
  TransferPacketType,
  type FileInfo,
  type FileListPayload,
  type FileListPiece,
  type OfferedFile,
} from "./packets";
export type { ControlMessage, Progress } from "./control";
export type { TransferChannel } from "./channel";
export { IncomingFile } from "./incomingFile";
export {
  CHUNK_SIZE,
  FileTransfer,
  INTERNAL_BUFFER_MAX_SIZE,
  type ServedFile,
} from "./fileTransfer";
export { isHostFile, type HostFileSend, type HostSender } from "./hostSend";
export {
  LOGIN_TIMEOUT_MS,
  NO_WEB_CRYPTO,
  SERVER_UNREACHABLE,
  newSessionId,
  shareLink,
  startQuickShare,
} from "./quickShare";
