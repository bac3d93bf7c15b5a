// Where the page signals and where its share links point: the built profile's addresses,
// unless the user names others in `$XDG_CONFIG_HOME/skiffly/settings.json` or on the command
// line (`--signalling-url`, `--share-page-origin`, `--stun-server`). The page and its content
// policy follow.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly {

struct Endpoints {
  std::string signalling_url;     // ws:// or wss://
  std::string share_page_origin;  // http:// or https://, no path
  std::string stun_server;        // "stun:host:port"; empty for the built profile's
  // How long a share whose connection was lost waits for its recipient; 0 for the page's own.
  int resume_wait_seconds = 0;
};

// The longest wait for a returning recipient that the settings file may ask for: a day.
constexpr int kMaxResumeWaitSeconds = 24 * 60 * 60;

// The built profile's addresses.
Endpoints built_endpoints();

// A ws:// or wss:// URL with a host and without credentials or fragment.
Result<std::string> check_signalling_url(std::string_view text);
// An http:// or https:// origin: scheme, host and port only (a lone trailing "/" is dropped).
Result<std::string> check_share_page_origin(std::string_view text);

// The settings file's text over `defaults`: a JSON object with the optional strings
// "signallingUrl", "sharePageOrigin" and "stunServer", the optional whole number
// "resumeWaitSeconds", and nothing else.
Result<Endpoints> parse_user_settings(std::string_view text, Endpoints defaults);

// `$XDG_CONFIG_HOME/skiffly/settings.json`, or `~/.config/skiffly/settings.json`.
std::optional<std::filesystem::path> user_settings_path();

// The file over `defaults`; a missing file leaves them as they are.
Result<Endpoints> load_user_settings(const std::filesystem::path& file, Endpoints defaults);

// The script that hands the addresses to the page before its own scripts run.
std::string endpoints_page_script(const Endpoints& endpoints);

// The content policy's connect source for the signalling server: its scheme, host and port.
std::string signalling_source(const Endpoints& endpoints);

}  // namespace skiffly
