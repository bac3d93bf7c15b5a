// Recognises a Debian binary package: an ar archive whose first member is "debian-binary".
#pragma once

#include <cstdint>
#include <span>

namespace skiffly::updater {

bool is_deb_package(std::span<const std::uint8_t> bytes);

}  // namespace skiffly::updater
