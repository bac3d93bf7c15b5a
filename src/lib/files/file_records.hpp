// What the page learns of the files the user gave: one record per file with an opaque handle,
// never a path. The payload of the chooser's reply and of the drop and chooser events:
//   {"files": [{"handle", "relativePath", "name", "size", "type"}...], "errors": [text...]}
#pragma once

#include "core/json.hpp"
#include "files/file_intake.hpp"
#include "files/file_registry.hpp"

namespace skiffly::files {

// Registers every file of the intake and gives back the page's payload.
Json register_intake(FileRegistry& registry, Intake intake);

}  // namespace skiffly::files
