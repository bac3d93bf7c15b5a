// What the page may call: the four bridge commands always, and the host services' operations
// that the permissions grant ("service.operation"). Everything else is refused.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly {

class Acl {
 public:
  // Parses the permissions JSON: an object of service name to an array of operation names.
  static Result<Acl> parse(std::string_view json);
  // The permissions compiled into this build.
  static const Acl& page();

  // Ok, or the refusal "<command> not allowed by ACL".
  Status check(std::string_view command) const;

 private:
  std::set<std::string, std::less<>> granted_;
};

}  // namespace skiffly
