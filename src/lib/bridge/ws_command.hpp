// One unit of work for a connection's writer task.
#pragma once

#include <string>
#include <variant>

#include "framework/json.hpp"

namespace skiffly::bridge {

struct WsText {
  std::string text;
};
struct WsBinary {
  Bytes bytes;
};
// Put by the reader task in answer to a ping, so the pong leaves after what is already queued.
struct WsPong {
  Bytes payload;
};
struct WsClose {};

using WsCommand = std::variant<WsText, WsBinary, WsPong, WsClose>;

}  // namespace skiffly::bridge
