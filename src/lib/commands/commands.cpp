/*
 * Keeps one runner per command name and hands each request, with its reply, to the runner found.
 */
#include "commands/commands.hpp"

namespace skiffly {

void Commands::add_runner(std::string name, Runner runner) {
  // Registering a name again replaces its earlier runner.
  runners_.insert_or_assign(std::move(name), std::move(runner));
}

void Commands::dispatch(const std::string& name, Json args, Reply reply) const {
  auto it = runners_.find(name);
  if (it == runners_.end()) return reply(Error{"unknown command " + name});
  it->second(Args(name, std::move(args)), std::move(reply));
}

}  // namespace skiffly
