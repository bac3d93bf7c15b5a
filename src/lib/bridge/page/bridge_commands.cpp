/*
 * Carries out the page's commands on WebSocket connections. Connecting opens the socket first,
 * then registers a queue sender and a generation under the id, and starts a reader and a writer
 * that share the connection. Sending and closing only look up the entry and queue a command, and
 * the writer does the socket work. The generation tells apart successive connections under one id,
 * so the tasks of a replaced connection leave its successor alone.
 */
#include "bridge/page/bridge_commands.hpp"

#include <boost/asio/strand.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "bridge/detail/log_text.hpp"
#include "bridge/detail/ws_connection.hpp"
#include "bridge/page/connection_tasks.hpp"
#include "bridge/page/relay_send.hpp"
#include "core/log.hpp"

namespace skiffly::bridge {

namespace asio = boost::asio;
using detail::concat;
using detail::WsConnection;

// The id is read first, so when both arguments fail only the id's error is returned.
Result<WsConnectParams> WsConnectParams::decode(const Args& args) {
  auto id = args.text("id");
  if (!id) return std::move(id).error();
  auto url = args.text("url");
  if (!url) return std::move(url).error();
  return WsConnectParams{std::move(id).value(), std::move(url).value()};
}

Result<WsSendParams> WsSendParams::decode(const Args& args) {
  auto id = args.text("id");
  if (!id) return std::move(id).error();
  auto message = args.text("message");
  if (!message) return std::move(message).error();
  return WsSendParams{std::move(id).value(), std::move(message).value()};
}

Result<WsSendBinaryParams> WsSendBinaryParams::decode(const Args& args) {
  auto id = args.text("id");
  if (!id) return std::move(id).error();
  auto data = args.bytes("data");
  if (!data) return std::move(data).error();
  return WsSendBinaryParams{std::move(id).value(), std::move(data).value()};
}

Result<WsCloseParams> WsCloseParams::decode(const Args& args) {
  auto id = args.text("id");
  if (!id) return std::move(id).error();
  return WsCloseParams{std::move(id).value()};
}

asio::awaitable<Result<Json>> ws_connect(Bridge bridge, WsConnectParams params) {
  // Refers into `params`, which lives in the coroutine frame, so it stays valid across the
  // suspension below.
  const std::string& id = params.id;
  if (log::enabled()) {
    log::info(concat("[ws_connect] Connecting to ", params.url, " with id=", id));
  }
  // No lock is held while connecting.
  auto opened = co_await WsConnection::open(bridge.pool, params.url);
  if (!opened) {
    const std::string& description = opened.error().text;
    if (log::enabled()) log::error(concat("[ws_connect] Connection failed: ", description));
    co_return Error{"WebSocket connect failed: " + description};
  }
  log::info("[ws_connect] Connected successfully");
  std::shared_ptr<WsConnection> connection = std::move(opened).value();
  auto [sender, receiver] = make_command_queue();
  // The reader needs its own sender for pongs, copied before `sender` is moved into the map entry.
  CommandSender reader_sender = sender;

  std::uint64_t generation = 0;
  {
    // The state lock is taken before the map lock. Drawing the number and inserting under one
    // state lock means that, of two connects racing for an id, the one with the higher generation
    // ends up in the map.
    std::lock_guard state_lock(bridge.state->lock);
    generation = bridge.state->next_generation->fetch_add(1);
    ConnectionMap& map = *bridge.state->connections;
    // Declared before map_lock, so the old entry is destroyed only after the map is unlocked.
    std::optional<ConnectionEntry> replaced;
    std::unique_lock map_lock(map.lock);
    // The old connection is asked to close through its own queue, behind the commands already
    // there. When its writer ends, it sees a generation other than its own and leaves the new
    // entry in place.
    if (auto old = map.entries.find(id); old != map.entries.end()) {
      if (log::enabled()) {
        log::warn(concat("[ws_connect] Closing existing connection id=", id, " gen=",
                         old->second.generation, " before inserting new gen=", generation));
      }
      (void)old->second.sender.put(WsClose{});
      replaced.emplace(std::move(old->second));
      map.entries.erase(old);
    }
    map.entries.emplace(id, ConnectionEntry{std::move(sender), generation});
    if (log::enabled()) {
      log::info(
          concat("[ws_connect] Connection id=", id, " gen=", generation, " inserted into map"));
    }
  }

  start_reader(bridge.events, id, connection, generation, std::move(reader_sender),
               bridge.state->taps, bridge.state->budgets);
  // The writer gets shared ownership of the map, so it can still remove its entry when it ends,
  // however late that is.
  std::shared_ptr<ConnectionMap> connections;
  {
    std::lock_guard state_lock(bridge.state->lock);
    connections = bridge.state->connections;
  }
  start_writer(id, std::move(connection), std::move(receiver), std::move(connections), generation);

  (void)bridge.events.emit("ws-open-" + id, Json(generation));
  if (log::enabled()) {
    log::info(concat("[ws_connect] Emitted ws-open-", id, " with gen=", generation));
  }
  // The same number goes out with ws-open and with the reader's events, so the page can match them
  // to this connect.
  co_return Json(generation);
}

asio::awaitable<Result<Json>> ws_send(Bridge bridge, WsSendParams params) {
  const std::string& id = params.id;
  if (log::enabled()) log::info(concat("[ws_send] Looking for connection id=", id));
  std::string ids;
  std::optional<ConnectionEntry> entry = find_connection(*bridge.state, id, &ids);
  if (log::enabled()) log::info(concat("[ws_send] Available connections: ", ids));
  if (!entry) {
    if (log::enabled()) {
      log::error(concat("[ws_send] Connection not found for id=", id, ", available: ", ids));
    }
    co_return Error{"Connection not found. ID: " + id + ", Available: " + ids};
  }
  if (log::enabled()) {
    log::info(concat("[ws_send] Found connection gen=", entry->generation, ", sending ",
                     std::uint64_t{params.message.size()}, " chars"));
  }
  // put hands the command back when the queue no longer takes it, so a true result here means
  // failure. Success means queued, not written: a write that fails later does not change this
  // reply.
  if (entry->sender.put(WsText{std::move(params.message)})) {
    if (log::enabled()) log::error(concat("[ws_send] Channel send failed: ", kQueueReceiverGone));
    co_return Error{"Connection closed"};
  }
  co_return Json();
}

asio::awaitable<Result<Json>> ws_send_binary(Bridge bridge, WsSendBinaryParams params) {
  std::optional<ConnectionEntry> entry = find_connection(*bridge.state, params.id);
  if (!entry) co_return Error{"Connection not found"};
  // A relay packet waits in the host for its budget; the reply comes once it is written.
  if (std::optional<std::string> session = relay_data_sender(params.data)) {
    // Named: GCC 12 frees a braced temporary passed to a coroutine twice.
    RelayKey key{params.id, entry->generation, std::move(*session)};
    // The budgets go by reference. This frame's `bridge` holds the state while it waits for the
    // reply.
    co_return co_await send_relay_data(*bridge.state->budgets, std::move(key),
                                       std::move(entry->sender), std::move(params.data));
  }
  // Any other binary frame is answered as soon as it is queued, like text.
  if (entry->sender.put(WsBinary{std::move(params.data)})) co_return Error{"Connection closed"};
  co_return Json();
}

asio::awaitable<Result<Json>> ws_close(Bridge bridge, WsCloseParams params) {
  // The entry stays: the writer task removes it when it ends.
  if (std::optional<ConnectionEntry> entry = find_connection(*bridge.state, params.id)) {
    (void)entry->sender.put(WsClose{});
  }
  // Replies with success even when the id is unknown, and without waiting for the closing
  // handshake.
  co_return Json();
}

void register_bridge(Commands& commands, const asio::any_io_executor& pool, Events& events,
                     std::shared_ptr<WsState> state) {
  // Each handler below copies what it needs from this. The state is shared, but `events` is a
  // reference, so it must outlive the handlers too.
  const Bridge bridge{pool, events, std::move(state)};
  // Requests start in the order the page made them: two sends back to back (a LOGIN, then a
  // RELAY_REPLY that relies on it) must reach the connection's queue in that order. The bodies
  // of the sending commands never suspend before their put (a relay packet's, before it is
  // handed to its budget, which keeps a session's packets in order), so one strand keeps that
  // order; connections themselves run on the pool.
  const asio::any_io_executor ordered = asio::make_strand(pool);
  // A connect suspends while it opens and lets later commands run meanwhile. A send that starts
  // before the new entry is inserted finds the id's previous connection, or none.
  commands.add_async<WsConnectParams>("ws_connect", ordered, [bridge](WsConnectParams params) {
    return ws_connect(bridge, std::move(params));
  });
  commands.add_async<WsSendParams>("ws_send", ordered, [bridge](WsSendParams params) {
    return ws_send(bridge, std::move(params));
  });
  commands.add_async<WsSendBinaryParams>(
      "ws_send_binary", ordered,
      [bridge](WsSendBinaryParams params) { return ws_send_binary(bridge, std::move(params)); });
  // After the page's sends before it, so that what they spent is counted in its answer.
  commands.add_async<WsRelayWritableParams>("ws_relay_writable", ordered,
                                            [state = bridge.state](WsRelayWritableParams params) {
                                              // Needs only the state, since it emits no events and
                                              // opens nothing.
                                              return ws_relay_writable(state, std::move(params));
                                            });
  commands.add_async<WsCloseParams>("ws_close", ordered, [bridge](WsCloseParams params) {
    return ws_close(bridge, std::move(params));
  });
}

}  // namespace skiffly::bridge
