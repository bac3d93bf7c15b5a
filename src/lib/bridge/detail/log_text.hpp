// Builds log lines from pieces; callers check log::enabled() first so that hot paths build
// nothing when no sink is installed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skiffly::bridge::detail {

inline void append_piece(std::string& out, std::string_view piece) {
  out.append(piece);
}
inline void append_piece(std::string& out, std::uint64_t number) {
  out.append(std::to_string(number));
}

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (append_piece(out, pieces), ...);
  return out;
}

}  // namespace skiffly::bridge::detail
