// One file on its way out: read in blocks, cut into packets as the page's sender cuts them and
// sealed, a batch at a time. Only the block in hand is held, whatever the file's size. One
// thread at a time (the worker that produces the next batch).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "transfer/envelope.hpp"
#include "transfer/packets.hpp"

namespace skiffly::transfer {

// About this many plaintext bytes per batch.
constexpr std::size_t kBlockBytes = 1024 * 1024;

struct Batch {
  // Sealed envelopes in send order, each behind `headroom` bytes left for the channel's header.
  std::vector<Bytes> envelopes;
  // File bytes inside this batch's data packets.
  std::uint64_t file_bytes = 0;
  bool last = false;
};

class FileStream {
 public:
  // Opens the file and checks it still has the size it was chosen with. The data packets
  // start at the packet unit that holds byte `offset`; an offset past the end fails.
  static Result<std::unique_ptr<FileStream>> open(const std::string& path, FileInfo info,
                                                  ChannelKind kind, Sealer sealer,
                                                  std::size_t headroom, std::uint64_t offset = 0);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // The next envelopes: the newFile packet first, then data packets. A file that changed or
  // can no longer be read fails, and nothing of the failing block is given out.
  Result<Batch> next();

  const FileInfo& info() const { return info_; }
  // The byte the first data packet starts at, a whole number of the channel's packet unit.
  std::uint64_t start() const { return start_; }

 private:
  FileStream(int fd, FileInfo info, ChannelKind kind, Sealer sealer, std::size_t headroom,
             std::uint64_t start);
  // The file is as it was when opened: same size, not written since.
  Status unchanged() const;

  int fd_;
  FileInfo info_;
  ChannelKind kind_;
  Sealer sealer_;
  std::size_t headroom_;
  std::uint64_t start_;
  std::int64_t modified_ns_ = 0;
  bool begun_ = false;
  bool ended_ = false;
  std::uint64_t offset_ = 0;
  std::uint64_t index_ = 0;
  Bytes block_;
};

}  // namespace skiffly::transfer
