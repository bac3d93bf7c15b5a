/*
 * Reads typed values out of one command's argument object. The typed getters go through find,
 * which turns a non-object, an absent key and an explicit null alike into nullptr, and missing
 * then words the non-object case differently. Failures are returned as Error values whose text is
 * put together in invalid.
 */
#include "commands/args.hpp"

namespace skiffly {

Args::Args(std::string command, Json object)
    : command_(std::move(command)), object_(std::move(object)) {}

const Json* Args::find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(name);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Error Args::invalid(std::string_view name, std::string_view reason) const {
  std::string text = "invalid args `";
  text.append(name).append("` for command `").append(command_).append("`: ").append(reason);
  return Error{std::move(text)};
}

Error Args::missing(std::string_view name) const {
  // A null object_ lands here too, so a command that needs an argument but was given null reports
  // "found null".
  if (!object_.is_object()) {
    return invalid(name,
                   std::string("expected an object of arguments, found ") + object_.type_name());
  }
  return invalid(name, std::string("missing field `").append(name).append("`"));
}

Error Args::wrong_type(std::string_view name, std::string_view expected, const Json& got) const {
  std::string reason = "invalid type: ";
  reason.append(got.type_name()).append(", expected ").append(expected);
  return invalid(name, reason);
}

Result<std::string> Args::text(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return missing(name);
  if (!v->is_string()) return wrong_type(name, "a string", *v);
  return v->get<std::string>();
}

Result<std::int64_t> Args::integer(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return missing(name);
  // JSON 3.0 is stored as a float, so it is refused rather than converted.
  if (!v->is_number_integer()) return wrong_type(name, "an integer", *v);
  return v->get<std::int64_t>();
}

Result<bool> Args::boolean(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return missing(name);
  if (!v->is_boolean()) return wrong_type(name, "a boolean", *v);
  return v->get<bool>();
}

Result<Bytes> Args::bytes(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return missing(name);
  // A binary value needs no range checks, since its elements are bytes already.
  if (v->is_binary()) return Bytes(v->get_binary().begin(), v->get_binary().end());
  if (!v->is_array()) return wrong_type(name, "a sequence of bytes", *v);
  Bytes out;
  out.reserve(v->size());
  for (const Json& item : *v) {
    // The item is passed rather than the array, so [1, "a"] is reported as "invalid type: string".
    if (!item.is_number_integer()) return wrong_type(name, "an integer 0 to 255", item);
    const auto n = item.get<std::int64_t>();
    // Checked before the cast below, which would otherwise turn 256 into 0. One bad item fails the
    // whole argument.
    if (n < 0 || n > 255) {
      return invalid(
          name, "invalid value: integer `" + std::to_string(n) + "`, expected an integer 0 to 255");
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// An explicit null counts as missing here as well, so a successful result is never a JSON null.
Result<Json> Args::value(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return missing(name);
  return *v;
}

}  // namespace skiffly
