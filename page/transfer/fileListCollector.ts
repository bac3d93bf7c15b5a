// The recipient's side of a long list: gathers pieces, in whatever order they come, and
// gives the whole list once every index has arrived. The pieces held are bounded, and every
// record is checked; a sender that breaks either is refused.
import type { FileInfo } from "./packets";
import { checkFileList, checkListPiece, SenderRefusedError } from "./receiveLimits";

export class FileListCollector {
  private pieces = new Map<number, string>();
  private total: number | undefined;

  add(payload: unknown): FileInfo[] | undefined | SenderRefusedError {
    if (Array.isArray(payload)) return checkFileList(payload);
    if (typeof payload !== "object" || payload === null) {
      return new SenderRefusedError("a file list that is neither a list nor a piece of one");
    }
    const piece = checkListPiece(payload as Record<string, unknown>);
    if (piece instanceof Error) return piece;
    this.total ??= piece.total;
    if (piece.total !== this.total) {
      return new SenderRefusedError("file list pieces that disagree on their number");
    }
    const held = this.pieces.get(piece.index);
    if (held !== undefined && held !== piece.chunk) {
      return new SenderRefusedError("two different file list pieces with one index");
    }
    this.pieces.set(piece.index, piece.chunk);
    if (this.pieces.size < this.total) return undefined;
    let text = "";
    for (let index = 0; index < this.total; index++) text += this.pieces.get(index);
    this.pieces.clear();
    this.total = undefined;
    let list: unknown;
    try {
      list = JSON.parse(text);
    } catch {
      return new SenderRefusedError("a file list that does not parse");
    }
    return checkFileList(list);
  }
}
