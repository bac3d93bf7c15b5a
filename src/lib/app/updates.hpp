// The update services of the page: check, download and install (with a password dialog when
// no authentication agent runs), and the restart into the installed version.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "updater/restart.hpp"

namespace skiffly {

class Application;

// `blocking` runs the updater's network and install work; its threads may block for long.
void register_update_services(Application& app, boost::asio::any_io_executor blocking,
                              updater::Relaunch relaunch);

}  // namespace skiffly
