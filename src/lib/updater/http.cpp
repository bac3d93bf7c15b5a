#include "updater/http.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace skiffly::updater {
namespace {

struct EasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct ListFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

Status init_curl_once() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK)
    return Error{std::string("could not start libcurl: ") + curl_easy_strerror(code)};
  return Ok{};
}

struct Body {
  std::string bytes;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

// A body without a length (or with a false one) is cut off here once it passes the cap.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  const std::size_t n = size * count;
  if (n > body->max_bytes - body->bytes.size()) {
    body->too_large = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

// The trust store is the system's, unless the environment names another bundle the way
// OpenSSL (SSL_CERT_FILE) and the curl tool (CURL_CA_BUNDLE) let it.
const char* ca_bundle_override() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request) {
  if (auto init = init_curl_once(); !init) return std::move(init).error();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return Error{"could not make an HTTP request handle"};

  curl_slist* raw_headers = nullptr;
  raw_headers = curl_slist_append(raw_headers, ("Accept: " + request.accept).c_str());
  std::unique_ptr<curl_slist, ListFree> headers(raw_headers);
  if (!headers) return Error{"could not make the HTTP request headers"};

  HttpResponse response;
  Body body{{}, request.max_bytes, false};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A server that trickles or stalls cannot hold the update forever; keepalive probes notice a
  // peer that vanished without a word sooner.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Signals cannot reach a worker thread safely.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (const char* bundle = ca_bundle_override()) curl_easy_setopt(h, CURLOPT_CAINFO, bundle);

  const CURLcode code = curl_easy_perform(h);
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Error{"request to " + request.url + " failed: the answer is larger than " +
                 std::to_string(request.max_bytes) + " bytes"};
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error{"request to " + request.url + " failed: no complete answer within " +
                 std::to_string(request.time_limit.count()) + " ms"};
  }
  if (code != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    return Error{"request to " + request.url + " failed: " + text};
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.bytes);
  return response;
}

}  // namespace skiffly::updater
