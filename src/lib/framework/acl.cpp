/*
 * Decides whether a command from the page may run. parse() flattens the permissions JSON into a
 * set of "service.operation" names, page() does so once for the built-in table, and check()
 * compares a command with the fixed bridge names before it looks in that set.
 */
#include "framework/acl.hpp"

#include <array>
#include <cstdlib>

#include "core/json.hpp"
#include "skiffly/permissions.hpp"

namespace skiffly {
namespace {

constexpr std::array<std::string_view, 5> kBridgeCommands = {
    "ws_connect", "ws_send", "ws_send_binary", "ws_relay_writable", "ws_close"};

}  // namespace

Result<Acl> Acl::parse(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // takes the error return below.
  Json doc = Json::parse(json, nullptr, false);
  if (!doc.is_object()) return Error{"permissions must be a JSON object"};
  Acl acl;
  for (const auto& [service, operations] : doc.items()) {
    if (!operations.is_array()) return Error{"permissions of " + service + " must be an array"};
    for (const Json& op : operations) {
      if (!op.is_string()) return Error{"permissions of " + service + " must be names"};
      // `{"files": ["open"]}` is stored as "files.open", the exact spelling check() looks up.
      acl.granted_.insert(service + "." + op.get<std::string>());
    }
  }
  return acl;
}

const Acl& Acl::page() {
  static const Acl acl = [] {
    auto parsed = parse(settings::kPermissionsJson);
    // The file is checked by the tests; a broken build-time table is a build defect.
    if (!parsed) std::abort();
    return std::move(parsed).value();
  }();
  return acl;
}

Status Acl::check(std::string_view command) const {
  for (std::string_view bridge : kBridgeCommands) {
    if (command == bridge) return Ok{};
  }
  if (granted_.contains(command)) return Ok{};
  return Error{std::string(command) + " not allowed by ACL"};
}

}  // namespace skiffly
