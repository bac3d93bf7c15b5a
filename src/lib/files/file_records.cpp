/*
 * Moves an intake's files into the registry and describes them, with the errors and the left-out
 * note, to the page as JSON.
 */
#include "files/file_records.hpp"

namespace skiffly::files {

Json register_intake(FileRegistry& registry, Intake intake) {
  Json files = Json::array();
  for (SharedFile& file : intake.files) {
    Json record = {{"relativePath", file.relative_path},
                   {"name", file.name},
                   {"size", file.size},
                   {"type", file.type}};
    // Last, because the move empties `file`; the fields above were copied out before it.
    record["handle"] = registry.add(std::move(file));
    files.push_back(std::move(record));
  }
  const std::string left_out = left_out_note(intake);
  return Json{
      {"files", std::move(files)}, {"errors", std::move(intake.errors)}, {"leftOut", left_out}};
}

}  // namespace skiffly::files
