#pragma once

// The pinned runtime set as the download host publishes it: per platform a JSON manifest, a
// detached minisign signature of it, and zip archives the manifest names. This module holds
// the manifest's records, where its files live, which URLs may be fetched at all, and the
// ordered rules a manifest passes before its artifact may be downloaded.
//
// The download host is a setting (`DownloadSettings::host`); an empty host matches no URL, so
// nothing is fetched until one is named. Every function here is stateless and may run on
// any thread.

#include "json/record.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::managed_codex {

inline constexpr std::string_view kRuntimeSet = "codex-0.146.0";
inline constexpr std::string_view kDownloadPathPrefix = "/runtimes/codex/";

inline constexpr std::uint64_t kMaxArchiveBytes = 536'870'912;
inline constexpr std::uint64_t kMaxUnpackedBytes = 943'718'400;
inline constexpr std::uint64_t kMaxEntryCount = 4'096;

struct ManagedCodexArtifactSigning {
  std::string type{};
  std::optional<std::string> teamId{};
  std::optional<std::string> signingIdentity{};
  std::optional<std::string> publisher{};
  std::optional<std::string> certificateSha256{};
  std::optional<std::string> notarization{};
};

std::string default_archive_type();

struct ManagedCodexArtifact {
  std::string url{};
  std::string sha256{};
  std::string signature{};
  std::optional<ManagedCodexArtifactSigning> signing{};
  std::string executableRelativePath{};
  std::vector<std::string> fileAllowlist{};
  std::string archiveType = default_archive_type();
  std::optional<std::uint64_t> archiveSizeBytes{};
  std::optional<std::uint64_t> unpackedSizeBytes{};
  std::optional<std::uint64_t> entryCount{};
};

struct ManagedCodexManifest {
  std::uint32_t schemaVersion = 0;
  std::string runtimeSet{};
  std::string codexVersion{};
  std::optional<std::string> platform{};
  // A platform key given twice: the later entry stands.
  std::map<std::string, ManagedCodexArtifact> artifacts{};
};

// Strict: unknown keys skipped; a key twice, a missing required key, a null where none is
// allowed, a negative, fractional or too wide number make the whole manifest unreadable.
quillop::json::Record<ManagedCodexArtifactSigning> const& json_record(std::type_identity<ManagedCodexArtifactSigning>);
quillop::json::Record<ManagedCodexArtifact> const& json_record(std::type_identity<ManagedCodexArtifact>);
quillop::json::Record<ManagedCodexManifest> const& json_record(std::type_identity<ManagedCodexManifest>);

// "https://<host>/runtimes/codex/sets/codex-0.146.0/<platform>/manifest-v1.json", its ".sig"
// and the artifact prefix ".../<platform>/artifacts/"; the platform is inserted unchanged.
std::string manifest_url_for_platform(std::string_view host, std::string_view platform);
std::string manifest_signature_url_for_platform(std::string_view host, std::string_view platform);
std::string artifact_prefix_for_platform(std::string_view host, std::string_view platform);

// An absolute https URL on `host` under "/runtimes/codex/" without user, password or
// fragment; else its refusal text (the URL quoted as passed in).
std::expected<void, std::string> validate_download_url(std::string_view url, std::string_view host);
// `validate_download_url`, then the text must begin byte for byte with the artifact prefix.
std::expected<void, std::string> validate_artifact_url(std::string_view url, std::string_view host,
                                                       std::string_view platform);

// The allow-list's keys (the executable's among them), or the first refusal.
std::expected<std::set<std::string>, std::string> validate_artifact_file_allowlist(ManagedCodexArtifact const& artifact);

// The fifteen rules in order; the platform's artifact copied out, or the first rule's text.
std::expected<ManagedCodexArtifact, std::string> validate_manifest_for_platform(ManagedCodexManifest manifest,
                                                                                std::string_view platform,
                                                                                std::string_view host);

// The archive key: segments joined by "/".
std::string archive_key_from_path(std::vector<std::string> const& segments);

}  // namespace quillop::managed_codex
