/*
 * Sends log lines to one process-wide sink that can be replaced while other threads are writing,
 * with a mutex that guards the pointer to the sink but not the calls into it.
 */
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace skiffly::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;

}  // namespace

void set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  // An empty Sink leaves `next` null, which enabled and write read as no sink.
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
  }
  return "?";
}

void sink_from_environment() {
  const char* wanted = std::getenv("SKIFFLY_LOG");
  if (!wanted) return;
  const std::string name(wanted);
  Level max;
  if (name == "error") {
    max = Level::error;
  } else if (name == "warn") {
    max = Level::warn;
  } else if (name == "info") {
    max = Level::info;
  } else if (name == "debug") {
    max = Level::debug;
  } else {
    // An unrecognised name leaves the current sink as it was.
    return;
  }
  set_sink([max](Level level, std::string_view line) {
    // Levels are declared from error up to debug, so with max at info a debug line is dropped.
    if (level > max) return;
    // A string_view need not end in a null, hence the explicit length; level_name returns
    // literals, which do.
    std::fprintf(stderr, "%-5s %.*s\n", level_name(level).data(), static_cast<int>(line.size()),
                 line.data());
  });
}

bool enabled() {
  std::lock_guard lock(sink_mutex);
  return current_sink != nullptr;
}

void write(Level level, std::string_view line) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copy keeps the sink alive through the call even if set_sink replaces it meanwhile. As
    // the lock is released first, several threads may be inside the sink at once.
    sink = current_sink;
  }
  if (sink) (*sink)(level, line);
}

}  // namespace skiffly::log
