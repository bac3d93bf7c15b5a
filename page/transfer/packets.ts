// Transfer packets, sender to recipient: one signed type byte, then the packet's body.
import type { HostFile } from "../host/files";
import { fromUtf8, utf8, type Bytes } from "./bytes";

export enum TransferPacketType {
  newFile = 0,
  fileData = 1,
  fileList = 2,
  // Sent before the list to a recipient that offered to resume: this sender keeps the share
  // open across a lost connection and starts a file where it is asked to. No body.
  resumes = 3,
}

// Members in wire order: the JSON text keeps the order in which they are written.
export interface FileInfo {
  relativePath: string;
  name: string;
  size: number;
  type: string;
}

export interface FileListPiece {
  chunk: string;
  index: number;
  total: number;
}

// A fileList payload: a whole list, or one piece of a long one.
export type FileListPayload = FileInfo[] | FileListPiece;

// Longest list text, in UTF-16 code units, that travels whole.
export const LIST_PIECE_LENGTH = 60000;

export const FILE_DATA_HEADER_LENGTH = 9;

// A file on offer: the platform's file object, or one with an explicit path inside a
// dropped folder (where the platform reports none).
export type OfferedFile = Blob & {
  readonly name: string;
  readonly webkitRelativePath?: string;
  readonly relativePath?: string;
};

export function fileInfoOf(file: OfferedFile | HostFile): FileInfo {
  return {
    relativePath:
      file.relativePath ||
      ("webkitRelativePath" in file ? file.webkitRelativePath : "") ||
      file.name,
    name: file.name,
    size: file.size,
    type: file.type,
  };
}

function textPacket(type: TransferPacketType, text: string): Bytes {
  const body = utf8(text);
  const packet = new Uint8Array(1 + body.byteLength);
  packet[0] = type;
  packet.set(body, 1);
  return packet;
}

/** `offset`: where the file's data starts, when it does not start at its beginning. */
export function newFilePacket(record: FileInfo, offset = 0): Bytes {
  const { relativePath, name, size, type } = record;
  const text = offset
    ? JSON.stringify({ relativePath, name, size, type, offset })
    : JSON.stringify({ relativePath, name, size, type });
  return textPacket(TransferPacketType.newFile, text);
}

export function resumesPacket(): Bytes {
  return new Uint8Array([TransferPacketType.resumes]);
}

export function fileListPacket(payloadText: string): Bytes {
  return textPacket(TransferPacketType.fileList, payloadText);
}

export function fileDataPacket(chunk: Uint8Array, index: number): Bytes {
  const packet = new Uint8Array(FILE_DATA_HEADER_LENGTH + chunk.byteLength);
  const view = new DataView(packet.buffer);
  view.setInt8(0, TransferPacketType.fileData);
  // 64-bit big-endian in two halves: indices stay far below 2^53.
  view.setUint32(1, Math.floor(index / 2 ** 32));
  view.setUint32(5, index >>> 0);
  packet.set(chunk, FILE_DATA_HEADER_LENGTH);
  return packet;
}

// The fileList payload texts for a list text: the text itself when it is short enough,
// otherwise one piece object per LIST_PIECE_LENGTH code units. A cut may split a
// surrogate pair; JSON.stringify escapes the lone halves, so joining the decoded pieces
// restores the text.
export function fileListPayloads(listText: string): string[] {
  if (listText.length <= LIST_PIECE_LENGTH) return [listText];
  const total = Math.ceil(listText.length / LIST_PIECE_LENGTH);
  const payloads: string[] = [];
  for (let index = 0; index < total; index++) {
    const chunk = listText.slice(index * LIST_PIECE_LENGTH, (index + 1) * LIST_PIECE_LENGTH);
    payloads.push(JSON.stringify({ chunk, index, total }));
  }
  return payloads;
}

export type TransferPacket =
  | { type: TransferPacketType.newFile; record: FileInfo }
  | { type: TransferPacketType.fileData; index: number; chunk: Bytes }
  | { type: TransferPacketType.fileList; payload: FileListPayload }
  | { type: TransferPacketType.resumes };

// Reads a decrypted transfer packet; undefined for a type this end does not know.
// Throws when a JSON body does not parse.
export function parseTransferPacket(plaintext: Bytes): TransferPacket | undefined {
  if (plaintext.byteLength < 1) return undefined;
  const view = new DataView(plaintext.buffer, plaintext.byteOffset, plaintext.byteLength);
  const type = view.getInt8(0);
  switch (type) {
    case TransferPacketType.newFile:
      return { type, record: JSON.parse(fromUtf8(plaintext.subarray(1))) as FileInfo };
    case TransferPacketType.fileData: {
      if (plaintext.byteLength < FILE_DATA_HEADER_LENGTH) throw new Error("Truncated data packet");
      const index = view.getUint32(1) * 2 ** 32 + view.getUint32(5);
      // A view, not a copy: the decrypted buffer belongs to this packet alone.
      return { type, index, chunk: plaintext.subarray(FILE_DATA_HEADER_LENGTH) };
    }
    case TransferPacketType.fileList:
      return { type, payload: JSON.parse(fromUtf8(plaintext.subarray(1))) as FileListPayload };
    case TransferPacketType.resumes:
      return { type };
    default:
      return undefined;
  }
}

export function isFileListPiece(payload: FileListPayload): payload is FileListPiece {
  return !Array.isArray(payload);
}
