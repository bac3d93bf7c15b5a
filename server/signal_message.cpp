/*
 * Turns a client's text frame into a checked signal_message, and builds two outgoing bodies: the
 * copy a recipient gets and the report a sender gets on failure. parse_signal stops at the first
 * fault and returns its reason, so a message that comes out has a known type and checked ids. Both
 * builders raise the type by the same offset.
 */
#include "signal_message.hpp"

#include "ids.hpp"

namespace skiffly::server {
namespace {

Result<std::string> id_field(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    return Error{std::string("malformed message: `") + key + "` must be a string"};
  }
  auto id = it->get<std::string>();
  if (!valid_id(id)) {
    return Error{std::string("bad id: `") + key + "` must be 8 printable ASCII characters"};
  }
  return id;
}

// The key under which each forwarded type carries its sender's own id.
const char* sender_key(int type) {
  return type == signal_type::kAnswer ? "sessionId" : "callerId";
}

}  // namespace

Result<signal_message> parse_signal(std::string_view text) {
  // With exceptions off, bad JSON comes back as a discarded value, tested next.
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded()) return Error{"malformed message: not JSON"};
  if (!body.is_object()) return Error{"malformed message: not a JSON object"};
  const auto type_it = body.find("type");
  if (type_it == body.end() || !type_it->is_number_integer()) {
    return Error{"malformed message: `type` must be an integer"};
  }
  // Kept at 64 bits until the range check: 4294967297 cast to int first could pass as type 1.
  const auto raw_type = type_it->get<std::int64_t>();
  if (raw_type < signal_type::kLogout || raw_type > signal_type::kCallFailed) {
    return Error{"malformed message: unknown type " + std::to_string(raw_type)};
  }
  signal_message message;
  message.type = static_cast<int>(raw_type);
  const int type = message.type;
  if (type == signal_type::kLogin || type == signal_type::kLogout) {
    auto id = id_field(body, type == signal_type::kLogin ? "id" : "sessionId");
    if (!id) return std::move(id).error();
    message.id = std::move(id.value());
  } else if (type >= signal_type::kOffer && type <= signal_type::kCallFailed &&
             type != signal_type::kRelayData) {
    auto recipient = id_field(body, "recipientId");
    if (!recipient) return std::move(recipient).error();
    auto sender = id_field(body, sender_key(type));
    if (!sender) return std::move(sender).error();
    message.recipient_id = std::move(recipient.value());
    message.id = std::move(sender.value());
  } else {
    return Error{"malformed message: RELAY_DATA travels as a binary packet"};
  }
  // Moved last, because the id lookups above read from it.
  message.body = std::move(body);
  return message;
}

Json delivered_form(const signal_message& message) {
  Json out = message.body;
  // An offer, type 1, goes out as 11. A `targetId` the sender wrote itself is replaced.
  out["type"] = message.type + signal_type::kDeliveredOffset;
  out["targetId"] = message.recipient_id;
  return out;
}

// `targetId` names the sender here, as the report goes back to it: a failed answer, type 2, reads
// 12.
Json failure_report(int type, std::string_view sender_id, std::string_view msg) {
  return Json{{"type", type + signal_type::kDeliveredOffset},
              {"success", false},
              {"msg", msg},
              {"targetId", sender_id}};
}

}  // namespace skiffly::server
