// Where an instance meets the others of its cluster, and the times its link keeps.
#pragma once

#include <chrono>
#include <string>

namespace skiffly::server {

struct cluster_settings {
  std::string url;  // nats://HOST:PORT
  // How long a login waits for the id's holder elsewhere to say so.
  std::chrono::milliseconds claim_wait{200};
  std::chrono::milliseconds heartbeat{500};
  // An instance not heard from this long is gone.
  std::chrono::milliseconds dead_after{2000};
  // Relay packets sent where no instance has answered for one this long are dropped (an
  // answering instance writes or drops each within its write timeout).
  std::chrono::milliseconds unanswered_after{30000};
};

}  // namespace skiffly::server
