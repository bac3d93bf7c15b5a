// The updater's commands for the page: `updater.check` and `updater.download_and_install`.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "commands/commands.hpp"
#include "updater/updater.hpp"

namespace skiffly::updater {

// Adds both commands. Their blocking work (network, package tool) runs on `executor`, so give
// it threads that may block for a while, not the ones that serve the socket bridge.
// `updater.check` answers null or {version, date, body} and remembers the update, which
// `updater.download_and_install` then installs (null on success).
void register_updater(Commands& commands, const boost::asio::any_io_executor& executor,
                      const std::shared_ptr<const Updater>& updater);

}  // namespace skiffly::updater
