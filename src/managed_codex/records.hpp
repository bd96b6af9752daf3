#pragma once

// The managed command-line runtime's base: the pinned values, where its files live, and the
// records that describe it. The install state and the sign-in state are stored in
// `config.json` (every key always written, absent values as null) where the session runtime
// resolution of the sidecars reads them; the status view is what the interface receives;
// `installed.json` is the install record that alone proves an installation.
//
// Paths are built from the home folder with no fallback: without a home folder there is no
// runtime, rather than one in the current directory.

#include "json/record.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::managed_codex {

inline constexpr std::string_view kRequiredCodexVersion = "0.146.0";
// The build's platform. darwin and win32 records keep their own proofs; this build's own
// installs are "linux-x64".
inline constexpr std::string_view kPlatform = "linux-x64";
inline constexpr std::string_view kProviderId = "codex-sub";

inline constexpr std::string_view kNoHomeText = "[managed-codex] Cannot determine ~/.quillop directory";

// `~/.quillop/codex`, `~/.quillop/config.json`, `~/.quillop/runtimes/codex`; none is created
// here. Fail with `kNoHomeText` when no home folder is known.
std::expected<std::filesystem::path, std::string> codex_home();
std::expected<std::filesystem::path, std::string> config_path();
std::expected<std::filesystem::path, std::string> runtime_root();

// The path's bytes read as UTF-8, every ill-formed piece replaced by U+FFFD.
std::string normalize_out_path(std::filesystem::path const& path);

// The clock's wall time in UTC, "+00:00" and the fewest fraction digits (none at a whole
// second).
std::string now_iso(runtime::Clock const& clock);

struct ManagedCodexRuntimeInstallState {
  std::string status{};
  bool usable = false;
  std::optional<std::string> requiredVersion{};
  std::optional<std::string> installedVersion{};
  std::optional<std::string> platform{};
  std::optional<std::string> installedAt{};
  std::optional<std::string> lastCheckedAt{};
  std::optional<std::uint64_t> downloadedBytes{};
  std::optional<std::uint64_t> totalBytes{};
  std::optional<std::uint8_t> progressPercent{};
  std::optional<std::string> error{};
  friend bool operator==(ManagedCodexRuntimeInstallState const&, ManagedCodexRuntimeInstallState const&) = default;
};

struct ManagedCodexAuthState {
  std::string status{};
  std::optional<std::string> authMethod{};
  std::optional<std::string> accountEmail{};
  std::optional<std::string> verifiedAt{};
  std::optional<std::string> error{};
  friend bool operator==(ManagedCodexAuthState const&, ManagedCodexAuthState const&) = default;
};

struct ManagedCodexStatus {
  ManagedCodexRuntimeInstallState runtimeInstall;
  ManagedCodexAuthState auth;
  std::optional<std::string> codexHome{};
  std::optional<std::string> runtimePath{};
};

// What a platform code-signature verification recorded in the install record.
struct ManagedCodexSigningVerification {
  std::string type{};
  std::string verifiedAt{};
  std::optional<std::string> teamId{};
  std::optional<std::string> signingIdentity{};
  std::optional<std::string> publisher{};
  std::optional<std::string> certificateSha256{};
  std::optional<std::string> notarization{};
};

// `installed.json`: nine keys, all always written.
struct InstalledJson {
  std::string version{};
  std::string platform{};
  std::optional<std::string> sha256{};
  std::optional<std::string> manifestSignature{};
  std::optional<bool> artifactSignatureVerified{};
  std::optional<ManagedCodexSigningVerification> platformSignature{};
  std::optional<std::string> installedAt{};
  std::optional<std::string> sourceUrl{};
  std::optional<std::string> executableRelativePath{};
};

// Only "status" is required to read the install state; a missing "usable" is false.
quillop::json::Record<ManagedCodexRuntimeInstallState> const& json_record(std::type_identity<ManagedCodexRuntimeInstallState>);
quillop::json::Record<ManagedCodexAuthState> const& json_record(std::type_identity<ManagedCodexAuthState>);
quillop::json::Record<ManagedCodexStatus> const& json_record(std::type_identity<ManagedCodexStatus>);
quillop::json::Record<ManagedCodexSigningVerification> const& json_record(std::type_identity<ManagedCodexSigningVerification>);
quillop::json::Record<InstalledJson> const& json_record(std::type_identity<InstalledJson>);

// 64 hexadecimal digits (trimmed, letters lower-cased), else "Invalid SHA-256 value in
// Managed Codex manifest: " and the first 16 characters of the trimmed text.
std::expected<std::string, std::string> normalize_sha256_hex(std::string_view text);

}  // namespace quillop::managed_codex
