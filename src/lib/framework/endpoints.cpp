/*
 * Settles which addresses and resume wait the page gets. Built-in values come first, the user's
 * settings file is laid over them, and the result becomes a script for the page and a connect
 * source for its policy. load_user_settings reads the file and leaves its meaning to
 * parse_user_settings, which passes each address through a checker before storing it. The first
 * bad entry ends the parse with an error, so a partly applied set is not returned.
 */
#include "framework/endpoints.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "core/stun_server.hpp"
#include "skiffly/settings.hpp"

namespace skiffly {
namespace {

// A settings file is a few lines; anything much larger is not one.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// The view returned points into `text`, which must outlive it. `what` opens the error messages, so
// that the user can tell which address was refused.
Result<boost::urls::url_view> parse_url(std::string_view text, std::string_view what) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Error{std::string(what) + " `" + std::string(text) + "` is not a URL"};
  if (parsed->host().empty()) {
    return Error{std::string(what) + " `" + std::string(text) + "` has no host"};
  }
  if (parsed->has_userinfo() || parsed->has_fragment()) {
    return Error{std::string(what) + " `" + std::string(text) +
                 "` must not hold credentials or a fragment"};
  }
  return *parsed;
}

}  // namespace

Endpoints built_endpoints() {
  // The STUN server stays empty and the resume wait stays 0; endpoints_page_script leaves out both
  // in that state.
  return {std::string(settings::kSignallingUrl), std::string(settings::kSharePageOrigin), {}};
}

Result<std::string> check_signalling_url(std::string_view text) {
  auto url = parse_url(text, "signalling URL");
  if (!url) return std::move(url).error();
  if (url->scheme() != "ws" && url->scheme() != "wss") {
    return Error{"signalling URL `" + std::string(text) + "` must start with ws:// or wss://"};
  }
  return std::string(text);
}

Result<std::string> check_share_page_origin(std::string_view text) {
  auto url = parse_url(text, "share page origin");
  if (!url) return std::move(url).error();
  if (url->scheme() != "http" && url->scheme() != "https") {
    return Error{"share page origin `" + std::string(text) +
                 "` must start with http:// or https://"};
  }
  const std::string_view path = url->encoded_path();
  // "host:8443/" passes and loses its slash below, while "host/x" and "host/?q" are refused.
  if ((!path.empty() && path != "/") || url->has_query()) {
    return Error{"share page origin `" + std::string(text) +
                 "` must be a scheme, host and port only"};
  }
  std::string origin(text);
  if (origin.ends_with('/')) origin.pop_back();
  return origin;
}

Result<Endpoints> parse_user_settings(std::string_view text, Endpoints defaults) {
  if (text.size() > kMaxSettingsBytes) return Error{"settings file is too large"};
  // The last argument turns exceptions off, so a syntax error arrives as a discarded value.
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return Error{"settings file is not valid JSON"};
  if (!json.is_object()) return Error{"settings file must hold a JSON object"};
  Endpoints endpoints = std::move(defaults);
  for (const auto& [key, value] : json.items()) {
    if (key == "resumeWaitSeconds") {
      // The type is tested before the value is read, so "60" and 60.0 are refused. The range is
      // tested in 64 bits before narrowing to int: 4294967297 is an error here and does not wrap
      // round to 1.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
          value.get<std::int64_t>() > kMaxResumeWaitSeconds) {
        return Error{"settings file: `resumeWaitSeconds` must be a whole number from 1 to " +
                     std::to_string(kMaxResumeWaitSeconds)};
      }
      endpoints.resume_wait_seconds = value.get<int>();
      continue;
    }
    // An unknown key is an error, so a misspelt setting is reported and not silently ignored.
    if (key != "signallingUrl" && key != "sharePageOrigin" && key != "stunServer") {
      return Error{"settings file: unknown setting `" + key + "`"};
    }
    if (!value.is_string()) return Error{"settings file: `" + key + "` must be a string"};
    const auto& given = value.get_ref<const std::string&>();
    // This choice and the one that picks the target field below must list the same keys. What is
    // stored is the checker's result, not the raw text.
    auto checked = key == "signallingUrl" ? check_signalling_url(given)
                   : key == "stunServer"  ? check_stun_server(given)
                                          : check_share_page_origin(given);
    if (!checked) return Error{"settings file: " + checked.error().text};
    (key == "signallingUrl" ? endpoints.signalling_url
     : key == "stunServer"  ? endpoints.stun_server
                            : endpoints.share_page_origin) = std::move(checked.value());
  }
  return endpoints;
}

std::optional<std::filesystem::path> user_settings_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // An unset, empty or relative value falls through to HOME, which must be absolute as well; with
  // neither there is no settings path.
  if (config && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "skiffly" / "settings.json";
}

Result<Endpoints> load_user_settings(const std::filesystem::path& file, Endpoints defaults) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return defaults;
  // The size is tested before the file is read, so a huge file is not loaded into memory.
  // parse_user_settings repeats the limit for text that comes from elsewhere.
  if (std::filesystem::file_size(file, ec) > kMaxSettingsBytes || ec) {
    return Error{"settings file " + file.string() + " is too large or unreadable"};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{"settings file " + file.string() + " cannot be read"};
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_user_settings(text.str(), std::move(defaults));
  if (!parsed) return Error{file.string() + ": " + parsed.error().text};
  return parsed;
}

std::string endpoints_page_script(const Endpoints& endpoints) {
  Json settings = {{"signallingUrl", endpoints.signalling_url},
                   {"sharePageOrigin", endpoints.share_page_origin}};
  // Unset values are left out and not sent as "" or 0, so the page can tell that it should keep
  // its own.
  if (!endpoints.stun_server.empty()) settings["stunServer"] = endpoints.stun_server;
  if (endpoints.resume_wait_seconds > 0)
    settings["resumeWaitSeconds"] = endpoints.resume_wait_seconds;
  // JSON is a JavaScript expression; "<" is escaped so the text can never close a script.
  std::string json = settings.dump(-1, ' ', true);
  std::string escaped;
  for (char c : json) {
    if (c == '<')
      escaped += "\\u003c";
    else
      escaped += c;
  }
  // A property defined this way cannot be reassigned, and the freeze does the same for its fields.
  return "Object.defineProperty(window, \"__skifflyEndpoints\", { value: Object.freeze(" + escaped +
         ") });";
}

std::string signalling_source(const Endpoints& endpoints) {
  // Path and query are dropped: an address ending in "host:8443/ws" keeps "host:8443". One that
  // does not parse gives "", for which content_security_policy adds nothing.
  const auto url = boost::urls::parse_absolute_uri(endpoints.signalling_url);
  if (!url) return {};
  return std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port());
}

}  // namespace skiffly
