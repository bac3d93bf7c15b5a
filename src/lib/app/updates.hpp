// The update services of the page: check, download and install (with a password dialog when
// no authentication agent runs), and the restart into the installed version.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "updater/restart.hpp"

namespace skiffly {

class Application;

// `blocking` runs the updater's network and install work; its threads may block for long.
// `before_restart` runs just before the successor starts (it gives up what the successor needs).
void register_update_services(Application& app, const boost::asio::any_io_executor& blocking,
                              updater::Relaunch relaunch, std::function<void()> before_restart);

}  // namespace skiffly
