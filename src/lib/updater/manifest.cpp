/*
 * Turns the update endpoint's JSON into a ReleaseManifest and picks the download that fits a
 * target. decode stops at the first field it reads that has a wrong type, but lets a missing url
 * or signature pass as an empty optional. download_for applies the stricter rule through complete,
 * so an incomplete entry matters only when it is needed. Whether platforms is set separates the
 * two manifest forms: with it download is left unused, without it download is the sole candidate.
 */
#include "updater/manifest.hpp"

namespace skiffly::updater {
namespace {

constexpr std::string_view kMissingUrl = "the `url` field was not set on the updater response";
constexpr std::string_view kMissingSignature =
    "the `signature` field was not set on the updater response";

std::string type_name(const Json& value) {
  return value.type_name();
}

// An optional text field: absent and null both mean "not given".
Result<std::optional<std::string>> optional_text(const Json& object, std::string_view key,
                                                 std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return Error{"invalid type for `" + std::string(key) + "`" + std::string(where) + ": " +
                 type_name(*it) + ", expected a string"};
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<PlatformEntry> decode_entry(const Json& object, std::string_view where) {
  PlatformEntry entry;
  auto url = optional_text(object, "url", where);
  if (!url) return std::move(url).error();
  auto signature = optional_text(object, "signature", where);
  if (!signature) return std::move(signature).error();
  entry.url = std::move(*url);
  entry.signature = std::move(*signature);
  return entry;
}

// The url is checked first, so an entry lacking both fields is reported as lacking its url.
Result<Download> complete(const PlatformEntry& entry) {
  if (!entry.url) return Error{std::string(kMissingUrl)};
  if (!entry.signature) return Error{std::string(kMissingSignature)};
  return Download{*entry.url, *entry.signature};
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "`" : ", `") + key + "`";
  return out;
}

}  // namespace

std::vector<std::string> Target::platform_keys() const {
  const std::string base = system + "-" + architecture;
  if (package_kind.empty()) return {base};
  // For linux, x86_64 and deb this gives linux-x86_64-deb, then linux-x86_64; download_for relies
  // on that order.
  return {base + "-" + package_kind, base};
}

Result<ReleaseManifest> ReleaseManifest::decode(std::string_view body) {
  // With false as the last argument the parser returns a discarded value for bad input instead of
  // throwing.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded()) return Error{"the update response is not valid JSON"};
  if (!json.is_object()) {
    return Error{"invalid type: " + type_name(json) + ", expected a release manifest object"};
  }

  ReleaseManifest manifest;
  const auto version = json.find("version");
  if (version == json.end()) return Error{"missing field `version`"};
  if (!version->is_string()) {
    return Error{"invalid type for `version`: " + type_name(*version) + ", expected a string"};
  }
  auto parsed = Version::parse(version->get<std::string>());
  if (!parsed) return std::move(parsed).error();
  manifest.version = std::move(*parsed);

  auto notes = optional_text(json, "notes", "");
  if (!notes) return std::move(notes).error();
  manifest.notes = std::move(*notes);
  auto pub_date = optional_text(json, "pub_date", "");
  if (!pub_date) return std::move(pub_date).error();
  manifest.pub_date = std::move(*pub_date);

  // The key's presence alone selects the static form, so a null here is an error and not the same
  // as absent, unlike in the fields read by optional_text.
  if (const auto platforms = json.find("platforms"); platforms != json.end()) {
    if (!platforms->is_object()) {
      return Error{"invalid type for `platforms`: " + type_name(*platforms) +
                   ", expected an object"};
    }
    // Set before the loop, so an empty object still counts as the static form, and download_for
    // then reports the platform as not found.
    manifest.platforms.emplace();
    for (const auto& [key, value] : platforms->items()) {
      const std::string where = " of platform `" + key + "`";
      if (!value.is_object()) {
        return Error{"invalid type for platform `" + key + "`: " + type_name(value) +
                     ", expected an object"};
      }
      // One malformed entry fails the whole manifest, even if it is for another platform.
      auto entry = decode_entry(value, where);
      if (!entry) return std::move(entry).error();
      manifest.platforms->emplace(key, std::move(*entry));
    }
  } else {
    auto entry = decode_entry(json, "");
    if (!entry) return std::move(entry).error();
    manifest.download = std::move(*entry);
  }
  // Moved last, because the iterators and values above refer into json.
  manifest.raw = std::move(json);
  return manifest;
}

Result<Download> ReleaseManifest::download_for(const Target& target) const {
  if (!platforms) return complete(download);

  const auto keys = target.platform_keys();
  // An entry present but lacking a field explains the failure better than "not found".
  std::optional<Error> incomplete;
  // If linux-x86_64-deb has no signature but linux-x86_64 has both fields, the second is returned.
  // If neither is complete, the error kept is the first one, from the more specific key.
  for (const auto& key : keys) {
    const auto it = platforms->find(key);
    if (it == platforms->end()) continue;
    auto chosen = complete(it->second);
    if (chosen) return chosen;
    if (!incomplete) incomplete = std::move(chosen).error();
  }
  if (incomplete) return *incomplete;
  if (keys.size() == 1) {
    return Error{"the platform `" + keys.front() +
                 "` was not found in the response `platforms` object"};
  }
  return Error{"none of the platforms " + quoted_list(keys) +
               " were found in the response `platforms` object"};
}

}  // namespace skiffly::updater
