// Blocking HTTPS GET through libcurl, checked against the system's trusted certificates.
// Safe to call from several threads at once: every call has its own handle.
#pragma once

#include <string>

#include "framework/result.hpp"

namespace skiffly::updater {

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Only https is spoken, redirects included. A transport failure (no connection, an untrusted
// certificate) is an error; any HTTP status is a response.
Result<HttpResponse> http_get(const HttpRequest& request);

}  // namespace skiffly::updater
