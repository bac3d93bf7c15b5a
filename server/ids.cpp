#include "ids.hpp"

#include <random>

namespace skiffly::server {

bool valid_id(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (char c : id) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string random_id() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // random_device reads the kernel's source; ids must not be guessable by other clients.
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string id(kIdLength, ' ');
  for (char& c : id) c = kAlphabet[pick(source)];
  return id;
}

}  // namespace skiffly::server
