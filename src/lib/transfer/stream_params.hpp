// The arguments of "transfer.stream": the page's id for the stream, the handle of the file,
// where the file goes, a data channel or the relay, and the byte a resumed file is asked from.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "commands/args.hpp"
#include "transfer/relay_sink.hpp"

namespace skiffly::transfer {

struct StreamParams {
  std::int64_t stream = 0;
  std::string handle;
  // A data channel's id, or the relay's ends (the bridge keeps the relay's budget).
  std::variant<std::int64_t, RelayTarget> to;
  // The recipient has the bytes before it; checked against the file's size when it is opened.
  std::uint64_t offset = 0;

  static Result<StreamParams> decode(const Args& args);
};

}  // namespace skiffly::transfer
