// The arguments of "transfer.stream": the page's id for the stream, the handle of the file,
// and where the file goes, a data channel or the relay.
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
  // A data channel's id, or the relay's ends and the budget the page holds.
  std::variant<std::int64_t, RelayTarget> to;

  static Result<StreamParams> decode(const Args& args);
};

}  // namespace skiffly::transfer
