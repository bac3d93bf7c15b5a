// The JSON value type shared by commands and events. Byte payloads travel as JSON binary
// values so the transport to the page can hand them over as bytes rather than number arrays.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace skiffly {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

inline Json binary_json(Bytes bytes) {
  return Json::binary(std::move(bytes));
}

}  // namespace skiffly
