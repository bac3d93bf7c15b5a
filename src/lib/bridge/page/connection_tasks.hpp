// The two tasks that serve one registered connection: the reader turns incoming frames into the
// page's ws-*-<id> events, the writer performs queued commands and removes the registry entry
// when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command_queue.hpp"
#include "bridge/ws_state.hpp"
#include "commands/events.hpp"

namespace skiffly::bridge {

namespace detail {
class WsConnection;
}

// Starts the reader task on the connection's strand. `pong_sender` is used only to ask the
// writer for pongs; `budgets` reads every binary frame first, then `taps` hear it, then the
// page. `events` must outlive the task.
void start_reader(Events& events, std::string id, std::shared_ptr<detail::WsConnection> connection,
                  std::uint64_t generation, CommandSender pong_sender,
                  std::shared_ptr<FrameTaps> taps = nullptr,
                  std::shared_ptr<RelayBudgets> budgets = nullptr);

// Starts the writer task on the connection's strand.
void start_writer(std::string id, std::shared_ptr<detail::WsConnection> connection,
                  CommandReceiver receiver, std::shared_ptr<ConnectionMap> connections,
                  std::uint64_t generation);

// The first 80 bytes of a text for a log line, shortened so as not to split a UTF-8 character.
std::string_view text_preview(std::string_view text);

}  // namespace skiffly::bridge
