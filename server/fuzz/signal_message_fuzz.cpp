// libFuzzer target: the signalling message parser, and the forms built from what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ids.hpp"
#include "signal_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiffly::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = parse_signal(text);
  if (!message) return 0;
  if (message->type < signal_type::kLogout || message->type > signal_type::kCallFailed)
    __builtin_trap();
  if (!valid_id(message->id)) __builtin_trap();
  // Types up to kLogin are checked for their own id alone; those after it must also carry a valid
  // recipient.
  if (message->type > signal_type::kLogin) {
    if (!valid_id(message->recipient_id)) __builtin_trap();
    // The texts are dropped, as building them is the test. With replace, invalid UTF-8 becomes a
    // replacement character, where the default strict handler would throw.
    const auto delivered = delivered_form(*message);
    (void)delivered.dump(-1, ' ', false, skiffly::Json::error_handler_t::replace);
    (void)failure_report(message->type, message->id, "x")
        .dump(-1, ' ', false, skiffly::Json::error_handler_t::replace);
  }
  return 0;
}
