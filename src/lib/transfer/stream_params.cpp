/*
 * Decodes the arguments of a stream command into StreamParams, one member at a time, returning at
 * the first one that fails. bytes_of reads byte counts in whichever JSON number form they arrive,
 * and relay_of reads the relay's three strings. The destination is settled last: a `channel`
 * member takes precedence, and `relay` is looked at only without one.
 */
#include "transfer/stream_params.hpp"

#include <cmath>
#include <utility>

namespace skiffly::transfer {
namespace {

Result<RelayTarget> relay_of(const Args& args, const Json& r) {
  // Gives a pointer into `r`, not a copy, so `r` must live until the target is built. A
  // non-object, a missing member and a non-string all give null; an empty string is accepted.
  auto text = [&r](const char* name) -> const std::string* {
    return r.is_object() && r.contains(name) && r[name].is_string()
               ? &r[name].get_ref<const std::string&>()
               : nullptr;
  };
  const std::string* connection = text("connection");
  const std::string* target = text("targetId");
  const std::string* session = text("sessionId");
  if (!connection || !target || !session) {
    return args.invalid("relay", "expected {connection, targetId, sessionId}");
  }
  return RelayTarget{*connection, *target, *session};
}

}  // namespace

Result<std::optional<std::uint64_t>> bytes_of(const Args& args, const char* name) {
  Result<Json> value = args.value(name);
  if (!value) return std::optional<std::uint64_t>{};
  const Json& v = *value;
  if (!v.is_number()) {
    return args.invalid(
        name, std::string("invalid type: ") + v.type_name() + ", expected a whole number of bytes");
  }
  if (v.is_number_unsigned()) return std::optional{v.get<std::uint64_t>()};
  // Only signed values get here. A negative one such as -1 also fails the float test below and
  // ends in the last error.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return std::optional{static_cast<std::uint64_t>(v.get<std::int64_t>())};
  }
  // The page's numbers with a fraction or past 9e15 come as doubles.
  constexpr double kPastLargest = 18446744073709551616.0;  // 2^64
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 gives 3, while 2.5 fails because its floor is 2. NaN fails the first comparison. The
    // upper bound is strict because casting 2^64 or more to uint64 is undefined.
    if (d >= 0 && d < kPastLargest && std::floor(d) == d) {
      return std::optional{static_cast<std::uint64_t>(d)};
    }
  }
  return args.invalid(
      name, "invalid value: `" + v.dump() + "`, expected a whole number of bytes, 0 or more");
}

Result<StreamParams> StreamParams::decode(const Args& args) {
  Result<std::int64_t> stream = args.integer("stream");
  if (!stream) return std::move(stream).error();
  Result<std::string> handle = args.text("handle");
  if (!handle) return std::move(handle).error();
  Result<std::optional<std::uint64_t>> offset = bytes_of(args, "offset");
  if (!offset) return std::move(offset).error();
  Result<std::optional<std::uint64_t>> up_to = bytes_of(args, "upTo");
  if (!up_to) return std::move(up_to).error();
  // Channel 0 is only a placeholder; both paths below replace it. A missing offset becomes 0, but
  // a missing limit stays empty.
  StreamParams params{*stream, std::move(*handle), std::int64_t{0}, offset->value_or(0), *up_to};
  // Tests for presence, not type, so a malformed `channel` is an error and does not fall through
  // to `relay`.
  if (args.object().contains("channel")) {
    Result<std::int64_t> channel = args.integer("channel");
    if (!channel) return std::move(channel).error();
    params.to = *channel;
    return params;
  }
  Result<Json> relay = args.value("relay");
  if (!relay) return args.invalid("channel", "expected `channel` or `relay`");
  Result<RelayTarget> where = relay_of(args, *relay);
  if (!where) return std::move(where).error();
  params.to = std::move(*where);
  return params;
}

}  // namespace skiffly::transfer
