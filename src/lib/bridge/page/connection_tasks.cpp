/*
 * Serves one open WebSocket connection with two coroutines on that connection's strand. The reader
 * turns frames into page events, showing binary ones to the budgets and taps first. The writer
 * takes commands off the queue and finishes each before the next, so writes do not overlap. The
 * reader reaches the writer only through the queue, to have pings answered. On leaving its loop
 * the reader ends the connection's budgets, and the writer removes the registry entry if it still
 * carries its own generation.
 */
#include "bridge/page/connection_tasks.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "bridge/detail/log_text.hpp"
#include "bridge/detail/ws_connection.hpp"
#include "core/log.hpp"

namespace skiffly::bridge {

namespace asio = boost::asio;
using detail::concat;
using detail::WsConnection;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

constexpr std::size_t kPreviewBytes = 80;

// A close frame may come without a status code, and then there is no reason text to show either.
std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no status code";
  return concat("code ", std::uint64_t{reason.code}, ", reason \"",
                std::string_view(reason.reason.data(), reason.reason.size()), "\"");
}

// Event names for one id, such as `ws-message-7` for id 7, built once instead of for each frame.
struct ReaderEvents {
  std::string message;
  std::string binary;
  std::string close;
  std::string error;
};

// All parameters but `events` are taken by value, so they live in the coroutine frame while the
// task is suspended.
asio::awaitable<void> run_reader(Events& events, std::string id,
                                 std::shared_ptr<WsConnection> connection, std::uint64_t generation,
                                 CommandSender pong_sender, std::shared_ptr<FrameTaps> taps,
                                 std::shared_ptr<RelayBudgets> budgets) {
  if (log::enabled()) {
    log::info(concat("[WS Read] Task started for connection id=", id, " gen=", generation));
  }
  const ReaderEvents names{"ws-message-" + id, "ws-binary-" + id, "ws-close-" + id,
                           "ws-error-" + id};

  // Pings are answered through the writer's queue, behind whatever is already queued.
  connection->set_control_callback(
      [&pong_sender](WsConnection::ControlFrame kind, std::string_view payload) {
        if (kind == WsConnection::ControlFrame::ping) {
          log::debug("[WS Read] Received ping, sending pong");
          (void)pong_sender.put(WsPong{Bytes(payload.begin(), payload.end())});
        } else if (kind == WsConnection::ControlFrame::pong) {
          log::debug("[WS Read] Received pong");
        }
      });

  Bytes frame;
  for (;;) {
    error_code ec = co_await connection->read(frame);
    if (!ec) {
      if (connection->got_text()) {
        if (log::enabled()) {
          log::info(concat("[WS Read] Received text (", std::uint64_t{frame.size()},
                           " chars) gen=", generation));
        }
        // The payload is a pair such as [3, "hi"]. The generation lets the page tell this
        // connection's messages from those of an earlier one under the same id.
        Json payload = Json::array({generation, std::string(frame.begin(), frame.end())});
        (void)events.emit(names.message, payload);
      } else {
        if (log::enabled()) {
          log::info(concat("[WS Read] Received binary (", std::uint64_t{frame.size()},
                           " bytes) gen=", generation));
        }
        // Budgets come first, so a grant is already counted when a tap or the page reacts to this
        // frame by sending. Both calls must come before the bytes are moved into the payload.
        if (budgets) budgets->take(id, generation, frame);
        if (taps) taps->deliver(id, generation, &frame);
        Json payload = Json::array();
        payload.push_back(generation);
        payload.push_back(binary_json(std::move(frame)));
        // The moved-from buffer has no defined content, so the next read starts with a fresh one.
        frame = Bytes();
        (void)events.emit(names.binary, payload);
      }
      continue;
    }
    // Our own closing handshake reads the peer's close frame in place of this task.
    if (ec == asio::error::operation_aborted && connection->close_started()) {
      // The aborted read says nothing about how the connection ended, so the handshake's own
      // result replaces its error. A handshake that succeeded is then treated like a received
      // close frame, and a failed one goes on to the checks below with its error.
      ec = co_await connection->close_outcome();
      if (!ec) ec = websocket::error::closed;
    }
    if (ec == websocket::error::closed) {
      if (log::enabled()) {
        log::warn(concat("[WS Read] Received close frame gen=", generation, ": ",
                         describe_close(connection->reason())));
      }
      (void)events.emit(names.close, Json(generation));
      break;
    }
    // The stream ended without a close frame (a server that died closes its sockets so): the
    // connection is gone all the same, and the page must hear it to connect again.
    if (ec == asio::error::eof) {
      if (log::enabled()) {
        log::warn(concat("[WS Read] Stream ended without a close frame gen=", generation));
      }
      (void)events.emit(names.close, Json(generation));
      break;
    }
    // Each way out of the loop emits ws-close once, and this one sends ws-error before it. A page
    // that listens only for ws-close still learns that the connection is gone.
    const std::string description = ec.message();
    if (log::enabled()) {
      log::error(concat("[WS Read] Error gen=", generation, ": ", description,
                        " - emitting ws-error and ws-close"));
    }
    (void)events.emit(names.error, Json::array({generation, description}));
    (void)events.emit(names.close, Json(generation));
    break;
  }

  // The callback refers to this frame's pong_sender, and the writer may keep the connection alive
  // longer than this task. It must be cleared before the frame goes.
  connection->set_control_callback(nullptr);
  // Refuses the packets and questions still waiting for budget on this connection. Without it
  // their commands would wait for grants that no reader is left to receive.
  if (budgets) budgets->end(id, generation);
  // A null frame tells the taps that no more will come from this connection.
  if (taps) taps->deliver(id, generation, nullptr);
  if (log::enabled()) {
    log::info(concat("[WS Read] Task ending for connection id=", id, " gen=", generation));
  }
}

// Performs one command; false ends the loop.
asio::awaitable<bool> perform(WsConnection& connection, WsCommand& command,
                              std::uint64_t generation) {
  // The command's type is tested branch by branch, and whatever matches none of them is handled as
  // a close at the end. A type added to WsCommand needs its own branch, or it would close the
  // connection.
  if (auto* text = std::get_if<WsText>(&command)) {
    if (log::enabled()) {
      log::info(concat("[WS Write] Sending text (", std::uint64_t{text->text.size()},
                       " chars): ", text_preview(text->text), "..."));
    }
    const error_code ec = co_await connection.write_text(text->text);
    if (ec) {
      if (log::enabled()) {
        log::error(concat("[WS Write] Send failed: ", ec.message(), " - breaking loop"));
      }
      co_return false;
    }
    log::info("[WS Write] Send completed successfully");
    co_return true;
  }
  if (auto* binary = std::get_if<WsBinary>(&command)) {
    if (log::enabled()) {
      log::info(
          concat("[WS Write] Sending binary: ", std::uint64_t{binary->bytes.size()}, " bytes"));
    }
    const error_code ec = co_await connection.write_binary(binary->bytes);
    // Told on failure as well as success, and before the return, because a relay send may be
    // waiting for this answer.
    binary->written.tell(!ec);
    if (ec) {
      if (log::enabled()) {
        log::error(concat("[WS Write] Binary send failed: ", ec.message(), " - breaking loop"));
      }
      co_return false;
    }
    co_return true;
  }
  if (auto* pong = std::get_if<WsPong>(&command)) {
    log::debug("[WS Write] Sending pong response");
    const error_code ec = co_await connection.pong(pong->payload);
    if (ec) {
      if (log::enabled()) {
        log::error(concat("[WS Write] Pong send failed: ", ec.message(), " - breaking loop"));
      }
      co_return false;
    }
    co_return true;
  }
  if (log::enabled()) {
    log::info(concat("[WS Write] Close command received gen=", generation, " - breaking loop"));
  }
  // Ends the loop whatever the handshake gives, since no message may follow a close frame.
  // Commands queued behind the close are not performed.
  co_await connection.close();
  co_return false;
}

// Removes the entry only if it still belongs to the ending writer. When the writer of generation 4
// ends after generation 5 was registered under the id, the entry stays.
void remove_own_entry(ConnectionMap& connections, const std::string& id, std::uint64_t generation) {
  // Declared before the lock, so the entry and its sender are destroyed after the map is unlocked.
  std::optional<ConnectionEntry> removed;
  std::unique_lock lock(connections.lock);
  auto it = connections.entries.find(id);
  if (it == connections.entries.end()) {
    if (log::enabled()) {
      log::info(concat("[WS Write] Task ending, connection id=", id, " already removed"));
    }
  } else if (it->second.generation == generation) {
    if (log::enabled()) {
      log::info(
          concat("[WS Write] Task ending, removing OUR connection id=", id, " gen=", generation));
    }
    removed.emplace(std::move(it->second));
    connections.entries.erase(it);
  } else if (log::enabled()) {
    log::info(concat("[WS Write] Task ending, NOT removing connection id=", id,
                     " - gen mismatch (ours=", generation, ", current=", it->second.generation,
                     ")"));
  }
}

asio::awaitable<void> run_writer(std::string id, std::shared_ptr<WsConnection> connection,
                                 CommandReceiver receiver,
                                 std::shared_ptr<ConnectionMap> connections,
                                 std::uint64_t generation) {
  if (log::enabled()) {
    log::info(concat("[WS Write] Task started for connection id=", id, " gen=", generation));
  }
  try {
    for (;;) {
      std::optional<WsCommand> command = co_await receiver.receive();
      // No command means that the queue has ended. The writer then stops without a closing
      // handshake.
      if (!command) {
        if (log::enabled()) {
          log::warn(concat("[WS Write] Channel closed (all senders dropped) for id=", id,
                           " gen=", generation));
        }
        break;
      }
      if (!co_await perform(*connection, *command, generation)) break;
    }
  } catch (const std::exception& e) {
    // Whatever ended the loop, the registry must not keep an entry nobody serves.
    log::error(concat("[WS Write] Task failed: ", std::string_view(e.what())));
  }
  // Runs while `receiver` still exists, so new lookups stop finding the entry before its queue
  // loses its reader.
  remove_own_entry(*connections, id, generation);
}

// Makes the completion handler for co_spawn, which passes a null exception when the task ended
// normally. `task` is kept as a view, so callers must pass text that lasts, such as a literal.
auto report_failure(std::string_view task) {
  return [task](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error(concat(task, " Task failed: ", std::string_view(e.what())));
    }
  };
}

}  // namespace

std::string_view text_preview(std::string_view text) {
  if (text.size() <= kPreviewBytes) return text;
  // text[80] exists, as the text is longer than 80 bytes. If a three-byte character starts at byte
  // 79, text[80] is a continuation byte, so the cut moves to 79 and the whole character is left
  // out.
  std::size_t cut = kPreviewBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the split character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void start_reader(Events& events, std::string id, std::shared_ptr<WsConnection> connection,
                  std::uint64_t generation, CommandSender pong_sender,
                  std::shared_ptr<FrameTaps> taps, std::shared_ptr<RelayBudgets> budgets) {
  // Fetched in a statement of its own: `connection` is moved from in the call below, and the order
  // in which arguments are evaluated is not fixed.
  auto strand = connection->strand();
  asio::co_spawn(strand,
                 run_reader(events, std::move(id), std::move(connection), generation,
                            std::move(pong_sender), std::move(taps), std::move(budgets)),
                 report_failure("[WS Read]"));
}

void start_writer(std::string id, std::shared_ptr<WsConnection> connection,
                  CommandReceiver receiver, std::shared_ptr<ConnectionMap> connections,
                  std::uint64_t generation) {
  // This is the reader's strand too, so the two tasks never run at the same moment and can share
  // the connection without a lock.
  auto strand = connection->strand();
  asio::co_spawn(strand,
                 run_writer(std::move(id), std::move(connection), std::move(receiver),
                            std::move(connections), generation),
                 report_failure("[WS Write]"));
}

}  // namespace skiffly::bridge
