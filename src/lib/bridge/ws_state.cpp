#include "bridge/ws_state.hpp"

#include "framework/json.hpp"

namespace skiffly::bridge {

std::string id_list(const std::map<std::string, ConnectionEntry, std::less<>>& entries) {
  std::string out = "[";
  bool first = true;
  for (const auto& [id, entry] : entries) {
    if (!first) out += ", ";
    first = false;
    out += Json(id).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += "]";
  return out;
}

}  // namespace skiffly::bridge
