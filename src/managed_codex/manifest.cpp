#include "managed_codex/manifest.hpp"

#include "base/try.hpp"
#include "managed_codex/lookup.hpp"
#include "managed_codex/records.hpp"
#include "managed_codex/signing.hpp"
#include "text/white_space.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

namespace quillop::managed_codex {

std::string default_archive_type() { return "zip"; }

json::Record<ManagedCodexArtifactSigning> const& json_record(std::type_identity<ManagedCodexArtifactSigning>) {
  using S = ManagedCodexArtifactSigning;
  static auto const record = json::Record<S>("ManagedCodexArtifactSigning")
                                 .objects_only()
                                 .required("type", &S::type)
                                 .optional("teamId", &S::teamId)
                                 .optional("signingIdentity", &S::signingIdentity)
                                 .optional("publisher", &S::publisher)
                                 .optional("certificateSha256", &S::certificateSha256)
                                 .optional("notarization", &S::notarization);
  return record;
}

json::Record<ManagedCodexArtifact> const& json_record(std::type_identity<ManagedCodexArtifact>) {
  using S = ManagedCodexArtifact;
  static auto const record = json::Record<S>("ManagedCodexArtifact")
                                 .objects_only()
                                 .required("url", &S::url)
                                 .required("sha256", &S::sha256)
                                 .required("signature", &S::signature)
                                 .optional("signing", &S::signing)
                                 .required("executableRelativePath", &S::executableRelativePath)
                                 .defaulted("fileAllowlist", &S::fileAllowlist)
                                 .defaulted("archiveType", &S::archiveType)
                                 .optional("archiveSizeBytes", &S::archiveSizeBytes)
                                 .optional("unpackedSizeBytes", &S::unpackedSizeBytes)
                                 .optional("entryCount", &S::entryCount);
  return record;
}

json::Record<ManagedCodexManifest> const& json_record(std::type_identity<ManagedCodexManifest>) {
  using S = ManagedCodexManifest;
  static auto const record = json::Record<S>("ManagedCodexManifest")
                                 .objects_only()
                                 .required("schemaVersion", &S::schemaVersion)
                                 .required("runtimeSet", &S::runtimeSet)
                                 .required("codexVersion", &S::codexVersion)
                                 .optional("platform", &S::platform)
                                 .required("artifacts", &S::artifacts);
  return record;
}

namespace {

std::string set_base(std::string_view host) {
  return fmt::format("https://{}/runtimes/codex/sets/{}", host, kRuntimeSet);
}

}  // namespace

std::string manifest_url_for_platform(std::string_view host, std::string_view platform) {
  return fmt::format("{}/{}/manifest-v1.json", set_base(host), platform);
}

std::string manifest_signature_url_for_platform(std::string_view host, std::string_view platform) {
  return fmt::format("{}/{}/manifest-v1.json.sig", set_base(host), platform);
}

std::string artifact_prefix_for_platform(std::string_view host, std::string_view platform) {
  return fmt::format("{}/{}/artifacts/", set_base(host), platform);
}

std::expected<void, std::string> validate_download_url(std::string_view url, std::string_view host) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("Invalid Managed Codex URL: " + parsed.error().message());
  boost::urls::url normalized(*parsed);
  normalized.normalize();
  std::string const quoted(url);
  if (normalized.scheme() != "https") return std::unexpected("Managed Codex URL must use HTTPS: " + quoted);
  // An unnamed host matches nothing, so no request leaves before one is configured.
  if (host.empty() || normalized.host() != host)
    return std::unexpected(fmt::format("Managed Codex URL must be hosted on {}: {}", host, quoted));
  if (!normalized.path().starts_with(kDownloadPathPrefix))
    return std::unexpected(fmt::format("Managed Codex URL must stay under {}: {}", kDownloadPathPrefix, quoted));
  if (!normalized.user().empty() || normalized.has_password() || normalized.has_fragment())
    return std::unexpected("Managed Codex URL contains unsupported auth/fragment: " + quoted);
  return {};
}

std::expected<void, std::string> validate_artifact_url(std::string_view url, std::string_view host,
                                                       std::string_view platform) {
  QUILLOP_TRY_VOID(validate_download_url(url, host));
  auto const prefix = artifact_prefix_for_platform(host, platform);
  if (!url.starts_with(prefix)) return std::unexpected("Managed Codex artifact URL must stay under " + prefix);
  return {};
}

std::string archive_key_from_path(std::vector<std::string> const& segments) {
  return fmt::format("{}", fmt::join(segments, "/"));
}

std::expected<std::set<std::string>, std::string> validate_artifact_file_allowlist(ManagedCodexArtifact const& artifact) {
  if (artifact.fileAllowlist.empty())
    return std::unexpected(std::string("Managed Codex artifact fileAllowlist is required"));
  std::set<std::string> keys;
  for (auto const& entry : artifact.fileAllowlist) {
    if (entry.ends_with('/')) return std::unexpected("Managed Codex fileAllowlist entries must be files, got " + entry);
    QUILLOP_TRY(auto segments, validate_relative_archive_path(entry));
    keys.insert(archive_key_from_path(segments));
  }
  QUILLOP_TRY(auto executable, validate_executable_relative_path(artifact.executableRelativePath));
  if (!keys.contains(archive_key_from_path(executable)))
    return std::unexpected("Managed Codex fileAllowlist does not contain executable " + artifact.executableRelativePath);
  return keys;
}

std::expected<ManagedCodexArtifact, std::string> validate_manifest_for_platform(ManagedCodexManifest manifest,
                                                                                std::string_view platform,
                                                                                std::string_view host) {
  if (manifest.schemaVersion != 1)
    return std::unexpected(fmt::format("Unsupported Managed Codex manifest schema: {}", manifest.schemaVersion));
  if (manifest.runtimeSet != kRuntimeSet)
    return std::unexpected(fmt::format("Managed Codex manifest runtimeSet mismatch: expected {}, got {}", kRuntimeSet,
                                       manifest.runtimeSet));
  if (manifest.codexVersion != kRequiredCodexVersion)
    return std::unexpected(fmt::format("Managed Codex manifest codexVersion mismatch: expected {}, got {}",
                                       kRequiredCodexVersion, manifest.codexVersion));
  if (manifest.platform && *manifest.platform != platform)
    return std::unexpected(
        fmt::format("Managed Codex manifest platform mismatch: expected {}, got {}", platform, *manifest.platform));
  auto found = manifest.artifacts.find(std::string(platform));
  if (found == manifest.artifacts.end())
    return std::unexpected(fmt::format("Managed Codex manifest has no artifact for {}", platform));
  ManagedCodexArtifact artifact = std::move(found->second);
  if (artifact.archiveType != "zip")
    return std::unexpected(
        fmt::format("Unsupported Managed Codex archive type for {}: {}", platform, artifact.archiveType));
  QUILLOP_TRY_VOID(validate_artifact_url(artifact.url, host, platform));
  QUILLOP_TRY_VOID(normalize_sha256_hex(artifact.sha256));
  QUILLOP_TRY_VOID(validate_executable_relative_path(artifact.executableRelativePath));
  QUILLOP_TRY_VOID(validate_artifact_file_allowlist(artifact));
  if (text::is_blank(artifact.signature)) return std::unexpected(std::string("Managed Codex artifact signature is required"));
  QUILLOP_TRY_VOID(validate_platform_signing(platform, artifact.signing ? &*artifact.signing : nullptr));
  if (artifact.archiveSizeBytes && (*artifact.archiveSizeBytes < 1 || *artifact.archiveSizeBytes > kMaxArchiveBytes))
    return std::unexpected(
        fmt::format("Managed Codex artifact size is outside allowed bounds: {} bytes", *artifact.archiveSizeBytes));
  if (artifact.unpackedSizeBytes &&
      (*artifact.unpackedSizeBytes < 1 || *artifact.unpackedSizeBytes > kMaxUnpackedBytes))
    return std::unexpected(
        fmt::format("Managed Codex unpacked size is outside allowed bounds: {} bytes", *artifact.unpackedSizeBytes));
  if (artifact.entryCount && (*artifact.entryCount < 1 || *artifact.entryCount > kMaxEntryCount))
    return std::unexpected(
        fmt::format("Managed Codex archive entry count is outside allowed bounds: {}", *artifact.entryCount));
  return artifact;
}

}  // namespace quillop::managed_codex
