// The page's relay packets through the bridge, whose RelayBudgets keeps every relay sender's
// budget: ws_send_binary's RELAY_DATA frames, spent from it (held while there is none) and
// answered once written, and ws_relay_writable, the page's question before it sends one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "bridge/command_queue.hpp"
#include "bridge/relay_budgets.hpp"
#include "bridge/ws_state.hpp"
#include "commands/args.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace skiffly::bridge {

// The session that sends `frame`, when it is a RELAY_DATA packet.
std::optional<std::string> relay_data_sender(const Bytes& frame);

// Resolves once the frame is written to the connection; fails when the relay's other end has
// left or the connection is lost first. Frames of one session go in the order handed over.
boost::asio::awaitable<Result<Json>> send_relay_data(RelayBudgets& budgets, RelayKey key,
                                                     CommandSender sender, Bytes frame);

struct WsRelayWritableParams {
  std::string id;
  std::string session_id;
  static Result<WsRelayWritableParams> decode(const Args& args);
};

// Resolves once a RELAY_DATA packet of the session on connection `id` would leave at once;
// fails when the relay's other end has left or the connection is lost.
boost::asio::awaitable<Result<Json>> ws_relay_writable(std::shared_ptr<WsState> state,
                                                       WsRelayWritableParams params);

}  // namespace skiffly::bridge
