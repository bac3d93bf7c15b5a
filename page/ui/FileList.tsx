import { formatSize } from "./formatSize";

// What the list shows of a file: a platform file or a record of one the host holds.
export interface ListedFile {
  readonly name: string;
  readonly size: number;
  // Where the file sits in a shared folder ("album/2024/a.jpg"); empty or absent for loose files.
  readonly relativePath?: string;
  readonly webkitRelativePath?: string;
}

// A file of a folder by its path in the folder, so that files of the same name are told apart.
export function listedName(file: ListedFile): string {
  return file.relativePath || file.webkitRelativePath || file.name;
}

// Files with their sizes; on the transfer panel, files before `activeIndex` are done.
export function FileList({
  files,
  activeIndex,
}: {
  files: readonly ListedFile[];
  activeIndex?: number;
}) {
  return (
    <div class="file-list">
      {files.map((file, index) => (
        <div class={itemClass(index, activeIndex)} key={index}>
          <span class="file-name">{listedName(file)}</span>
          <span class="file-size">{formatSize(file.size)}</span>
        </div>
      ))}
    </div>
  );
}

function itemClass(index: number, activeIndex: number | undefined): string {
  if (activeIndex === undefined) return "file-item";
  if (index < activeIndex) return "file-item done";
  if (index === activeIndex) return "file-item active";
  return "file-item";
}
