#pragma once

// Turning a verified artifact archive into the installed runtime, and its install record.
//
// The archive is trusted for nothing: a first pass counts its central directory before any
// staging folder exists; a second unpacks into a staging folder beside the live runtime,
// every entry created beneath the staging folder's descriptor (`mkdirat`, `openat` with
// O_NOFOLLOW), refusing entries the allow-list does not name, unsafe paths, links and
// sizes beyond the limits (an entry that inflates past its declared size is stopped one byte
// after it). Only after the platform's signature rule passes are the folders swapped by
// renames: the previous install folder becomes a backup, the staging folder the install
// folder, the record is written, and the backup removed. A failed swap or record puts the
// previous folder and record back. Every refusal leaves the install folder and the record
// untouched and removes the staging folder.
//
// Zip only: libarchive's seekable zip reader, no other format or filter.
//
// Blocking; the caller holds the runtime install lock for the whole call.

#include "managed_codex/manifest.hpp"
#include "managed_codex/records.hpp"
#include "managed_codex/signing.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillop::managed_codex {

// A fresh version-4 UUID in its lower-case hyphenated form.
std::string new_uuid();

// `<runtime root>/0.146.0/<platform>`.
std::expected<std::filesystem::path, std::string> required_install_dir(std::string_view platform);

// Where a test makes the swap fail.
enum class InstallStep { stage_existing, publish, restore, write_record, remove_backup };
// Answers the error to fail `step` with, or nothing to let it run.
using InstallFault = std::function<std::optional<std::error_code>(InstallStep)>;

struct InstallContext {
  PlatformSignatureCheck signature_check{};
  InstallFault fault{};
};

// Unpacks `archive` into `staging` (which must not exist; it is created) under every rule;
// on failure the caller discards staging. Answers nothing on success.
std::expected<void, std::string> extract_managed_codex_zip(std::filesystem::path const& archive,
                                                           std::filesystem::path const& staging,
                                                           ManagedCodexArtifact const& artifact);

// Installs the verified archive for `platform` and writes the record. Never deletes the
// archive. Errors are the fixed texts with the system's or the reader's appended.
std::expected<void, std::string> install_verified_artifact(std::string_view platform,
                                                           ManagedCodexArtifact const& artifact,
                                                           std::filesystem::path const& archive,
                                                           std::string_view sha256,
                                                           std::string_view manifest_signature,
                                                           InstallContext const& context);

// `installed.json` in the runtime root: pretty text, nine keys, no final line feed, written
// to a temporary sibling and renamed over the record (no flush).
std::expected<void, std::string> write_installed_json(InstalledJson const& record, InstallFault const& fault = {});

}  // namespace quillop::managed_codex
