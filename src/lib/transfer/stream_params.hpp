// The arguments of "transfer.stream": the page's id for the stream, the handle of the file,
// where the file goes, a data channel or the relay, the byte a resumed file is asked from and
// the byte it may go up to.
#pragma once

#include <cstdint>
#include <optional>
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
  // The byte of the file the stream may go up to before the page allows more; none: no limit.
  std::optional<std::uint64_t> up_to;

  static Result<StreamParams> decode(const Args& args);
};

// A count of bytes in the member `name`: a whole number, 0 or more; nothing when it is missing.
Result<std::optional<std::uint64_t>> bytes_of(const Args& args, const char* name);

}  // namespace skiffly::transfer
