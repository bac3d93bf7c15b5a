// Session ids as the server routes them: exactly 8 printable ASCII characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skiffly::server {

inline constexpr std::size_t kIdLength = 8;

// Whether `id` can be logged in or carried in a relay packet's 8-byte field.
bool valid_id(std::string_view id);

// A random 8-character id of letters and digits, drawn from the system's random source.
std::string random_id();

}  // namespace skiffly::server
