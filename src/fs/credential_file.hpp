#pragma once

// The file-level operations under the stores of sign-in credentials (the account session,
// the provider sign-ins): where credential files live, their lock folders' names, reading a
// file that may be absent, setting a damaged file aside, deleting, tightening a file's mode
// and flushing the folder. They know nothing of a file's content and answer short fixed
// texts that the stores turn into errors of their own; the system's error is never part of
// them, so no path fragment or content reaches a caller's message.
//
// Nothing here creates the credentials folder, retries, keeps state or takes a lock: the
// stores serialise their writers under the file's lock folder. Only `harden_permissions`
// logs (a warning), because its failure must not fail the write it follows.
//
// Plain functions; each blocks its thread on file work and may be called from any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "time/instant.hpp"

namespace quillop::fs::credential_file {

inline constexpr std::string_view kReadFailed = "无法读取登录凭据";
inline constexpr std::string_view kDeleteFailed = "无法删除登录凭据";
inline constexpr std::string_view kSyncFolderFailed = "无法同步凭据目录";

// `$HOME/.quillop/credentials`, or nothing when HOME is unset or empty (the one data folder
// every store derives from; the user database is never asked).
std::optional<std::filesystem::path> credentials_dir();

// The lock folder of the credential file at `path`: its full path with ".lock" appended.
std::filesystem::path lock_path_for(std::filesystem::path const& path);

// The whole file as UTF-8 text; nothing when no file is there; `kReadFailed` for anything
// else (content that is not UTF-8, a folder in its place, a missing permission).
std::expected<std::optional<std::string>, std::string> read_raw(std::filesystem::path const& path);

// "<stem>.corrupt-<YYYYMMDDHHMMSS>.json" at `now` in UTC.
std::string quarantine_name(std::string_view stem, time::Instant now);

// Moves the file (a link itself, not its target) at `path` aside within its folder to
// `quarantine_name(stem, now)`; a copy set aside in the same second is kept and this one
// gets "-1", "-2", ... before ".json". Silently nothing when the path is missing or cannot be
// moved; answers the name used, for callers that want to know.
std::optional<std::filesystem::path> quarantine_corrupt(std::filesystem::path const& path, std::string_view stem,
                                                        time::Instant now);

// Removes the file; a missing file is success; anything else `kDeleteFailed`.
std::expected<void, std::string> remove_file(std::filesystem::path const& path);

// Sets the file's mode to 0600; a failure is only logged at WARN ("[credential-file] failed
// to harden credential permissions path=<path> error=<system text>").
void harden_permissions(std::filesystem::path const& path);

// Flushes the folder `folder` itself to storage; `kSyncFolderFailed` when it cannot be
// opened or flushed.
std::expected<void, std::string> fsync_parent(std::filesystem::path const& folder);

}  // namespace quillop::fs::credential_file
