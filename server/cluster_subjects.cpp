/*
 * Builds the NATS subjects that instances talk on and reads back the ones that arrive.
 * id_of_subject undoes id_subject, and parse_reply undoes reply_subject, both pairs resting on hex
 * and unhex. The readers return nothing for a subject of another form. No state is shared between
 * calls, so they may run on several threads at once.
 */
#include "cluster_subjects.hpp"

#include <random>

namespace skiffly::server {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";
constexpr std::string_view kIdPrefix = "skiffly.id.";
constexpr std::string_view kNodePrefix = "skiffly.node.";

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and its shift would index
    // outside kDigits. As unsigned, 0xe9 gives "e9".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// Accepts only what hex writes: an odd length or a character outside kDigits, upper case included,
// gives nothing. Empty text gives an empty string, which is not a failure.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi = kDigits.find(text[i]);
    const auto lo = kDigits.find(text[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string id_subject(std::string_view id) {
  return std::string(kIdPrefix) + hex(id);
}

std::optional<std::string> id_of_subject(std::string_view subject) {
  if (!subject.starts_with(kIdPrefix)) return std::nullopt;
  return unhex(subject.substr(kIdPrefix.size()));
}

std::string node_subject(std::string_view instance) {
  return std::string(kNodePrefix) + std::string(instance);
}

std::string fate_subject(std::string_view instance) {
  return node_subject(instance) + ".x";
}

std::string claim_answer_subject(std::string_view instance, std::uint64_t claim) {
  return node_subject(instance) + ".c." + std::to_string(claim);
}

std::string reply_subject(const cluster_reply& reply) {
  // The detail is hex (or a number), so it is never empty as a subject token.
  return node_subject(reply.instance) + ".m." + static_cast<char>(reply.kind) + "." +
         (reply.kind == cluster_kind::claim ? reply.detail : "h" + hex(reply.detail));
}

std::optional<cluster_reply> parse_reply(std::string_view subject) {
  if (!subject.starts_with(kNodePrefix)) return std::nullopt;
  subject.remove_prefix(kNodePrefix.size());
  // The instance ends at the first dot, so its name must not contain one.
  const auto dot = subject.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  cluster_reply reply;
  reply.instance = std::string(subject.substr(0, dot));
  subject.remove_prefix(dot + 1);
  // With "m.r.h6162" left, the kind is 'r' and the detail "h6162", which decodes to "ab". Five
  // characters is the shortest form that passes: a bare "h" is an empty detail.
  if (!subject.starts_with("m.") || subject.size() < 5 || subject[3] != '.') return std::nullopt;
  const char kind = subject[2];
  const std::string_view detail = subject.substr(4);
  switch (kind) {
    case 's':
    case 'r':
    case 'l': {
      if (!detail.starts_with('h')) return std::nullopt;
      auto bytes = unhex(detail.substr(1));
      if (!bytes) return std::nullopt;
      reply.kind = static_cast<cluster_kind>(kind);
      reply.detail = std::move(*bytes);
      return reply;
    }
    case 'c':
      reply.kind = cluster_kind::claim;
      // The claim number stays text and is not checked for digits here.
      reply.detail = std::string(detail);
      return reply;
    default:
      return std::nullopt;
  }
}

std::string random_instance() {
  std::random_device source;
  std::uniform_int_distribution<int> pick(0, 15);
  std::string name(16, '0');
  for (char& c : name) c = kDigits[static_cast<std::size_t>(pick(source))];
  return name;
}

}  // namespace skiffly::server
