/*
 * Finds, fetches and installs a newer release. check turns the endpoint's answer into an Update,
 * download returns the package bytes after the signature and its comment have passed, and install
 * passes them to install_deb together with the signature. Nothing is kept between calls: the
 * Update carries the result of one step to the next, and config_ is only read.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <cctype>

#include "core/log.hpp"
#include "updater/deb_package.hpp"
#include "updater/http.hpp"
#include "updater/minisign.hpp"
#include "updater/trusted_comment.hpp"

namespace skiffly::updater {
namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // The size test comes first because std::equal reads as many characters from `url` as the scheme
  // has. It also refuses a bare scheme with nothing after it; upper-case letters in the scheme are
  // accepted.
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

bool is_success(long status) {
  return status >= 200 && status < 300;
}

}  // namespace

std::string Updater::user_agent() const {
  return "skiffly-updater/" + config_.current_version;
}

Result<std::optional<Update>> Updater::check() const {
  if (!is_https(config_.endpoint)) return Error{std::string(kInsecureEndpoint)};
  auto current = Version::parse(config_.current_version);
  if (!current) return std::move(current).error();

  auto response = http_get({config_.endpoint, "application/json", user_agent(),
                            config_.limits.manifest_bytes, config_.limits.manifest_time});
  if (!response) {
    log::error("[updater] failed to check for updates: " + response.error().text);
    return std::move(response).error();
  }
  // 204 is also a success status but brings no manifest, so it must be handled before the general
  // test.
  if (response->status == 204) return std::optional<Update>{};
  if (!is_success(response->status)) {
    log::error("[updater] update endpoint did not respond with a successful status code");
    return Error{std::string(kNoValidRelease)};
  }

  auto manifest = ReleaseManifest::decode(response->body);
  if (!manifest) {
    log::error("[updater] failed to deserialize update response: " + manifest.error().text);
    return std::move(manifest).error();
  }
  // Strictly newer: the same version, or an older one, counts as no update.
  if (!(manifest->version > *current)) return std::optional<Update>{};

  // Looked up after the version test, so a release without a package for this target is an error
  // only when it is newer.
  auto download = manifest->download_for(config_.target);
  if (!download) return std::move(download).error();
  log::info("[updater] version " + manifest->version.text() + " is available");
  return std::optional<Update>(Update{config_.current_version, manifest->version.text(),
                                      manifest->pub_date, manifest->notes, std::move(*download),
                                      std::move(manifest->raw)});
}

Result<Bytes> Updater::download(const Update& update) const {
  // The signature and the key are read first so a bad one costs no download.
  auto key = PublicKey::from_setting(config_.pubkey);
  if (!key) return std::move(key).error();
  auto signature = Signature::from_base64(update.download.signature);
  if (!signature) return std::move(signature).error();

  auto response = http_get({update.download.url, "application/octet-stream", user_agent(),
                            config_.limits.package_bytes, config_.limits.package_time});
  if (!response) return Error{"failed to download the update: " + response.error().text};
  if (!is_success(response->status)) {
    return Error{"failed to download the update: the server answered with status " +
                 std::to_string(response->status)};
  }
  Bytes file(response->body.begin(), response->body.end());
  if (auto verified = verify(*key, *signature, file); !verified) {
    log::error("[updater] " + verified.error().text);
    return std::move(verified).error();
  }
  // A genuine signature may belong to another release; this refuses one whose comment names, say,
  // 1.0.0 when 1.1.0 is offered.
  if (auto bound = check_trusted_comment(signature->trusted_comment,
                                         url_file_name(update.download.url), update.version);
      !bound) {
    log::error("[updater] " + bound.error().text);
    return std::move(bound).error();
  }
  return file;
}

Status Updater::install(const Update& update, const Bytes& file) const {
  if (config_.target.package_kind != "deb") {
    return Error{"this copy was not installed from a Debian package, so it cannot install updates"};
  }
  if (!is_deb_package(file)) return Error{std::string(kNotADebPackage)};
  // Decoded here because the installer gets the signature along with the file, which is verified
  // again on the root side.
  auto signature = decode_base64(update.download.signature);
  if (!signature) return Error{"invalid signature: " + signature.error().text};
  // The running version comes from the configuration, not from `update`.
  const DebRelease release{config_.dpkg_deb, config_.package_name, update.version,
                           config_.current_version};
  return install_deb(file, *signature, release, config_.install);
}

// A file that fails download's checks does not reach install.
Status Updater::download_and_install(const Update& update) const {
  auto file = download(update);
  if (!file) return std::move(file).error();
  return install(update, *file);
}

}  // namespace skiffly::updater
