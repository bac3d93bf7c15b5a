// Blocking HTTPS GET through libcurl, checked against the system's trusted certificates.
// Safe to call from several threads at once: every call has its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/result.hpp"

namespace skiffly::updater {

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  // A body longer than this fails the request as soon as it is known to be.
  std::size_t max_bytes = std::size_t{1} << 20;
  // The whole request, connection included, must end within this.
  std::chrono::milliseconds time_limit{60000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Only https is spoken, redirects included. A transport failure (no connection, an untrusted
// certificate), a body over `max_bytes` or a request past its time limit is an error; any HTTP
// status is a response.
Result<HttpResponse> http_get(const HttpRequest& request);

}  // namespace skiffly::updater
