// One unit of work for a connection's writer task.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "core/json.hpp"

namespace skiffly::bridge {

struct WsText {
  std::string text;
};
// Tells a native sender once whether its frame was written: true after the write, false when
// the write failed or the frame was dropped unwritten (the connection ended first).
class WriteNotice {
 public:
  WriteNotice() = default;
  explicit WriteNotice(std::function<void(bool)> notice) : notice_(std::move(notice)) {}
  WriteNotice(WriteNotice&& other) noexcept : notice_(std::exchange(other.notice_, nullptr)) {}
  WriteNotice& operator=(WriteNotice&& other) noexcept {
    if (this != &other) {
      tell(false);
      notice_ = std::exchange(other.notice_, nullptr);
    }
    return *this;
  }
  WriteNotice(const WriteNotice&) = delete;
  WriteNotice& operator=(const WriteNotice&) = delete;
  ~WriteNotice() { tell(false); }

  void tell(bool written) {
    if (auto notice = std::exchange(notice_, nullptr)) notice(written);
  }

 private:
  std::function<void(bool)> notice_;
};

struct WsBinary {
  Bytes bytes;
  WriteNotice written{};
};
// Put by the reader task in answer to a ping, so the pong leaves after what is already queued.
struct WsPong {
  Bytes payload;
};
struct WsClose {};

using WsCommand = std::variant<WsText, WsBinary, WsPong, WsClose>;

}  // namespace skiffly::bridge
