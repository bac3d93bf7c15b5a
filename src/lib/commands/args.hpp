// Named arguments of one command request, decoded by name from a JSON object.
// Failures read "invalid args `name` for command `cmd`: reason".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace skiffly {

class Args {
 public:
  Args(std::string command, Json object);

  const std::string& command() const { return command_; }
  const Json& object() const { return object_; }

  Result<std::string> text(std::string_view name) const;
  Result<std::int64_t> integer(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  // A JSON array of integers 0 to 255, or a byte value handed over as bytes.
  Result<Bytes> bytes(std::string_view name) const;
  // Any JSON value; fails only when the argument is missing.
  Result<Json> value(std::string_view name) const;

  Error invalid(std::string_view name, std::string_view reason) const;

 private:
  const Json* find(std::string_view name) const;
  Error missing(std::string_view name) const;
  Error wrong_type(std::string_view name, std::string_view expected, const Json& got) const;

  std::string command_;
  Json object_;
};

}  // namespace skiffly
