// Levelled diagnostic log. Lines carry their component prefix ("[ws_send] ...").
// No sink is installed by default, so nothing is shown unless a developer turns one on.
#pragma once

#include <functional>
#include <string_view>

namespace skiffly::log {

enum class Level { error, warn, info, debug };

using Sink = std::function<void(Level, std::string_view)>;

// Replaces the sink; an empty function removes it.
void set_sink(Sink sink);

// Installs a standard-error sink for levels up to `max` when SKIFFLY_LOG names one
// ("error", "warn", "info", "debug").
void sink_from_environment();

std::string_view level_name(Level level);

// Whether a sink is installed: lets hot paths skip building lines nobody reads.
bool enabled();

void write(Level level, std::string_view line);
inline void error(std::string_view line) {
  write(Level::error, line);
}
inline void warn(std::string_view line) {
  write(Level::warn, line);
}
inline void info(std::string_view line) {
  write(Level::info, line);
}
inline void debug(std::string_view line) {
  write(Level::debug, line);
}

}  // namespace skiffly::log
