/*
 * Supplies the ground the rest of the managed runtime code stands on: locations under the data
 * folder, time stamps, JSON mappings and a checksum normaliser. The path functions share one
 * lookup, so a missing home folder gives the same error from each of them. The json_record
 * overloads pair a struct with its JSON keys, and the argument's type alone picks the overload.
 * The only state kept is the static records, each built on first use.
 */
#include "managed_codex/records.hpp"

#include "base/try.hpp"
#include "identity/data_folder.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

#include <algorithm>

namespace quillop::managed_codex {
namespace {

// Turns any failed home lookup into kNoHomeText, dropping the lookup's own reason. Callers pass
// that error on through QUILLOP_TRY and append their part of the path only on success.
std::expected<std::filesystem::path, std::string> data_folder() {
  auto home = identity::home_folder();
  if (!home) return std::unexpected(std::string(kNoHomeText));
  return identity::data_folder_in(*home);
}

}  // namespace

std::expected<std::filesystem::path, std::string> codex_home() {
  QUILLOP_TRY(auto data, data_folder());
  return data / "codex";
}

std::expected<std::filesystem::path, std::string> config_path() {
  QUILLOP_TRY(auto data, data_folder());
  return data / "config.json";
}

std::expected<std::filesystem::path, std::string> runtime_root() {
  QUILLOP_TRY(auto data, data_folder());
  return data / "runtimes" / "codex";
}

// native() is the raw byte string on POSIX and need not be UTF-8, while JSON text must be. The
// replacement is one-way: a path with ill-formed bytes no longer names the same file afterwards.
std::string normalize_out_path(std::filesystem::path const& path) {
  return text::decode_utf8_lossy(path.native());
}

// duration_cast drops whatever is finer than the instant's own unit. The numeric designator makes
// the text end in "+00:00" and not in "Z".
std::string now_iso(runtime::Clock const& clock) {
  auto const instant = time::Instant(std::chrono::duration_cast<time::Instant::duration>(clock.system_now()));
  return time::format_rfc3339_utc(instant, time::UtcDesignator::numeric);
}

// The unnamed tag parameter carries no data; it is there because functions cannot overload on
// their return type. The static record is built once, with C++ guarding that step against
// concurrent callers, and the reference stays valid until the program ends. The quoted keys are
// the stored format: after renaming one, entries already in config.json no longer match it.
json::Record<ManagedCodexRuntimeInstallState> const& json_record(std::type_identity<ManagedCodexRuntimeInstallState>) {
  using S = ManagedCodexRuntimeInstallState;
  static auto const record = json::Record<S>("ManagedCodexRuntimeInstallState")
                                 .objects_only()
                                 .required("status", &S::status)
                                 .defaulted("usable", &S::usable)
                                 .optional("requiredVersion", &S::requiredVersion, json::Skip::never)
                                 .optional("installedVersion", &S::installedVersion, json::Skip::never)
                                 .optional("platform", &S::platform, json::Skip::never)
                                 .optional("installedAt", &S::installedAt, json::Skip::never)
                                 .optional("lastCheckedAt", &S::lastCheckedAt, json::Skip::never)
                                 .optional("downloadedBytes", &S::downloadedBytes, json::Skip::never)
                                 .optional("totalBytes", &S::totalBytes, json::Skip::never)
                                 .optional("progressPercent", &S::progressPercent, json::Skip::never)
                                 .optional("error", &S::error, json::Skip::never);
  return record;
}

// The type lets status be any text. The service stores "logging-in", "logged-out" and "error", and
// accepts a sign-in only when it reads "valid".
json::Record<ManagedCodexAuthState> const& json_record(std::type_identity<ManagedCodexAuthState>) {
  using S = ManagedCodexAuthState;
  static auto const record = json::Record<S>("ManagedCodexAuthState")
                                 .objects_only()
                                 .required("status", &S::status)
                                 .optional("authMethod", &S::authMethod, json::Skip::never)
                                 .optional("accountEmail", &S::accountEmail, json::Skip::never)
                                 .optional("verifiedAt", &S::verifiedAt, json::Skip::never)
                                 .optional("error", &S::error, json::Skip::never);
  return record;
}

json::Record<ManagedCodexStatus> const& json_record(std::type_identity<ManagedCodexStatus>) {
  using S = ManagedCodexStatus;
  static auto const record = json::Record<S>("ManagedCodexStatus")
                                 .objects_only()
                                 .required("runtimeInstall", &S::runtimeInstall)
                                 .required("auth", &S::auth)
                                 .optional("codexHome", &S::codexHome, json::Skip::never)
                                 .optional("runtimePath", &S::runtimePath, json::Skip::never);
  return record;
}

json::Record<ManagedCodexSigningVerification> const& json_record(std::type_identity<ManagedCodexSigningVerification>) {
  using S = ManagedCodexSigningVerification;
  static auto const record = json::Record<S>("ManagedCodexSigningVerification")
                                 .objects_only()
                                 .required("type", &S::type)
                                 .required("verifiedAt", &S::verifiedAt)
                                 .optional("teamId", &S::teamId, json::Skip::never)
                                 .optional("signingIdentity", &S::signingIdentity, json::Skip::never)
                                 .optional("publisher", &S::publisher, json::Skip::never)
                                 .optional("certificateSha256", &S::certificateSha256, json::Skip::never)
                                 .optional("notarization", &S::notarization, json::Skip::never);
  return record;
}

// artifactSignatureVerified is an optional bool and so has three readings: true, false and not
// recorded. Code that treats null as false loses that difference.
json::Record<InstalledJson> const& json_record(std::type_identity<InstalledJson>) {
  using S = InstalledJson;
  static auto const record = json::Record<S>("InstalledJson")
                                 .objects_only()
                                 .required("version", &S::version)
                                 .required("platform", &S::platform)
                                 .optional("sha256", &S::sha256, json::Skip::never)
                                 .optional("manifestSignature", &S::manifestSignature, json::Skip::never)
                                 .optional("artifactSignatureVerified", &S::artifactSignatureVerified, json::Skip::never)
                                 .optional("platformSignature", &S::platformSignature, json::Skip::never)
                                 .optional("installedAt", &S::installedAt, json::Skip::never)
                                 .optional("sourceUrl", &S::sourceUrl, json::Skip::never)
                                 .optional("executableRelativePath", &S::executableRelativePath, json::Skip::never);
  return record;
}

// Gives checksums one spelling, so that two of them can be compared as plain strings.
std::expected<std::string, std::string> normalize_sha256_hex(std::string_view text) {
  auto const trimmed = text::trim(text);
  // The length test also turns away empty text, for which all_of alone would answer true. A value
  // with a "sha256:" prefix has 7 + 64 = 71 characters and fails as well.
  bool const hex = trimmed.size() == 64 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) {
    // At most 16 characters, cut on a character boundary.
    std::size_t end = 0;
    // Each pass moves end by one whole character. Shorter text such as "xyz" stops the loop after
    // three passes and is quoted in full.
    for (int shown = 0; shown < 16 && end < trimmed.size(); ++shown)
      end += text::decode_first_char(trimmed.substr(end)).length;
    return std::unexpected("Invalid SHA-256 value in Managed Codex manifest: " + std::string(trimmed.substr(0, end)));
  }
  std::string out(trimmed);
  // Digits and the letters a to f are already in their final form; 'C' becomes 'C' - 'A' + 'a' =
  // 'c'.
  for (auto& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quillop::managed_codex
