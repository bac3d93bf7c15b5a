// What a signature's trusted comment (signed with the file) says about the update. minisign
// writes "timestamp:<seconds>\tfile:<name>" by default, and a release may add
// "version:<version>". Where the comment names the file or the version, they must be the
// download's own file name and the version offered; a comment that names neither binds nothing
// more (the package's own version, read after verification, is checked in any case).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly::updater {

// The last segment of a URL's path, percent-decoded ("" when there is none).
std::string url_file_name(std::string_view url);

Status check_trusted_comment(std::string_view comment, std::string_view file_name,
                             std::string_view offered_version);

}  // namespace skiffly::updater
