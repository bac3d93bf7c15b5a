// The page's socket bridge: ws_connect, ws_send, ws_send_binary, ws_relay_writable (relay_send)
// and ws_close, each run as its own task on the worker pool, reporting through the "ws-*-<id>"
// events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/ws_state.hpp"
#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/events.hpp"

namespace skiffly::bridge {

struct WsConnectParams {
  std::string id;
  std::string url;
  static Result<WsConnectParams> decode(const Args& args);
};

struct WsSendParams {
  std::string id;
  std::string message;
  static Result<WsSendParams> decode(const Args& args);
};

struct WsSendBinaryParams {
  std::string id;
  Bytes data;
  static Result<WsSendBinaryParams> decode(const Args& args);
};

struct WsCloseParams {
  std::string id;
  static Result<WsCloseParams> decode(const Args& args);
};

// What the commands share. `events` must outlive every connection.
struct Bridge {
  boost::asio::any_io_executor pool;
  Events& events;
  std::shared_ptr<WsState> state;
};

boost::asio::awaitable<Result<Json>> ws_connect(Bridge bridge, WsConnectParams params);
boost::asio::awaitable<Result<Json>> ws_send(Bridge bridge, WsSendParams params);
boost::asio::awaitable<Result<Json>> ws_send_binary(Bridge bridge, WsSendBinaryParams params);
boost::asio::awaitable<Result<Json>> ws_close(Bridge bridge, WsCloseParams params);

// Registers the five commands; each request runs as a detached task on `pool`.
void register_bridge(Commands& commands, const boost::asio::any_io_executor& pool, Events& events,
                     std::shared_ptr<WsState> state);

}  // namespace skiffly::bridge
