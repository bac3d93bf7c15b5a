/*
 * Turns a file into batches of sealed packets. open records the file's modification time, and next
 * reads a block at offset_, compares the file with that record, and only then seals the block
 * packet by packet. offset_ and index_ advance together from the start unit, so each batch carries
 * on where the last one ended. After the final batch, next returns empty batches marked last.
 */
#include "transfer/file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skiffly::transfer {
namespace {

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Error unreadable(const FileInfo& info, int error) {
  return Error{info.name + " can no longer be read: " + std::strerror(error)};
}

Error changed(const FileInfo& info) {
  return Error{info.name + " changed after it was chosen"};
}

Error past_the_end(const FileInfo& info, std::uint64_t offset) {
  return Error{"offset " + std::to_string(offset) + " is past the end of " + info.name + " (" +
               std::to_string(info.size) + " bytes)"};
}

}  // namespace

Result<std::unique_ptr<FileStream>> FileStream::open(const std::string& path, FileInfo info,
                                                     ChannelKind kind, Sealer sealer,
                                                     std::size_t headroom, std::uint64_t offset) {
  // An offset equal to the size is accepted. On a data channel, offset 40000 of a 40000-byte file
  // starts at 32768 and sends the remaining 7232 bytes.
  if (offset > info.size) return past_the_end(info, offset);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(info, errno);
  // From here the stream owns the descriptor, so the early returns below close it. info has been
  // moved from, which is why they read stream->info_.
  std::unique_ptr<FileStream> stream(new FileStream(fd, std::move(info), kind, std::move(sealer),
                                                    headroom, unit_start(kind, offset)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unreadable(stream->info_, errno);
  if (!S_ISREG(st.st_mode)) return Error{stream->info_.name + " is not a regular file"};
  if (static_cast<std::uint64_t>(st.st_size) != stream->info_.size) return changed(stream->info_);
  stream->modified_ns_ = modified_ns(st);
  ::posix_fadvise(fd, static_cast<off_t>(stream->start_), 0, POSIX_FADV_SEQUENTIAL);
  return stream;
}

// start must be a whole number of units for the index to match it: 49152 on a data channel gives
// index 3.
FileStream::FileStream(int fd, FileInfo info, ChannelKind kind, Sealer sealer, std::size_t headroom,
                       std::uint64_t start)
    : fd_(fd),
      info_(std::move(info)),
      kind_(kind),
      sealer_(std::move(sealer)),
      headroom_(headroom),
      start_(start),
      offset_(start),
      index_(start / packet_unit(kind)) {}

FileStream::~FileStream() {
  ::close(fd_);
}

Status FileStream::unchanged() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return unreadable(info_, errno);
  if (static_cast<std::uint64_t>(st.st_size) != info_.size || modified_ns(st) != modified_ns_) {
    return changed(info_);
  }
  return Ok{};
}

Result<Batch> FileStream::next() {
  Batch batch;
  if (ended_) {
    batch.last = true;
    return batch;
  }
  if (!begun_) {
    // The packet carries start_, the rounded offset, so the recipient learns where the data really
    // begins.
    Result<Bytes> sealed = sealer_.seal(new_file_packet(info_, start_), {}, headroom_);
    if (!sealed) return std::move(sealed).error();
    batch.envelopes.push_back(std::move(*sealed));
    begun_ = true;
  }
  // The packets of this block: at least one, then as many as fit in a block.
  std::vector<std::size_t> packets;
  std::size_t block = 0;
  std::uint64_t remaining = info_.size - offset_;
  // A data channel fills a block with 64 packets of 16384 bytes. A relay takes two of 507904, and
  // a third only if it is the file's last and at most 32768 bytes. An empty file still gets one
  // packet of size 0.
  for (;;) {
    const std::size_t size = next_packet_bytes(kind_, remaining);
    packets.push_back(size);
    block += size;
    remaining -= size;
    if (remaining == 0) break;
    if (block + next_packet_bytes(kind_, remaining) > kBlockBytes) break;
  }
  block_.resize(block);
  std::size_t got = 0;
  // pread may return less than was asked for, so the loop goes on until the block is full.
  while (got < block) {
    const ssize_t n =
        ::pread(fd_, block_.data() + got, block - got, static_cast<off_t>(offset_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(info_, errno);
    if (n == 0) return changed(info_);  // shorter than it was
    got += static_cast<std::size_t>(n);
  }
  // Read first, checked after: a write that raced the read shows in the file's times.
  if (Status same = unchanged(); !same) return std::move(same).error();
  std::size_t at = 0;
  for (const std::size_t size : packets) {
    // The index counts packets, not chunks: a relay packet of 31 chunks also moves it by one.
    const auto header = file_data_header(index_++);
    Result<Bytes> sealed = sealer_.seal(header, ByteView(block_.data() + at, size), headroom_);
    if (!sealed) return std::move(sealed).error();
    batch.envelopes.push_back(std::move(*sealed));
    at += size;
  }
  offset_ += block;
  batch.file_bytes = block;
  ended_ = offset_ == info_.size;
  batch.last = ended_;
  return batch;
}

}  // namespace skiffly::transfer
