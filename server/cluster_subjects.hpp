// The NATS subjects instances of one cluster talk on. Ids may hold any printable character,
// so they travel hex-encoded in subjects.
//
//   skiffly.id.<hex id>            to whichever instance holds the id; the reply subject
//                                  says what the message is (see cluster_reply)
//   skiffly.node.<instance>.x      relay packets' fates, back to the sending instance
//   skiffly.node.<instance>.c.<n>  answers to the instance's claim number n
//   skiffly.alive                  every instance's heartbeat
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skiffly::server {

inline constexpr std::string_view kAliveSubject = "skiffly.alive";

std::string id_subject(std::string_view id);
// The id a message on an id subject is for, or nothing for a subject not of that form.
std::optional<std::string> id_of_subject(std::string_view subject);

std::string node_subject(std::string_view instance);
std::string fate_subject(std::string_view instance);
std::string claim_answer_subject(std::string_view instance, std::uint64_t claim);

// What a message on an id subject carries, told by its reply subject, which also names the
// instance that sent it: a signalling message, a relay packet, a claim of the id, or the end
// of a sender's calls with the id.
enum class cluster_kind : char { signal = 's', relay = 'r', claim = 'c', left = 'l' };

struct cluster_reply {
  cluster_kind kind = cluster_kind::signal;
  std::string instance;
  // signal, relay: the sender's relay peer (empty for none); left: the id that left;
  // claim: the claim's number.
  std::string detail;
};

std::string reply_subject(const cluster_reply& reply);
std::optional<cluster_reply> parse_reply(std::string_view subject);

// A random instance name: 16 hex digits.
std::string random_instance();

}  // namespace skiffly::server
