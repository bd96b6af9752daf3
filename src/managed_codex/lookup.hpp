#pragma once

// Where the installed runtime's executable is, and what the disk says about the
// installation. The answer comes only from `installed.json`, and only when it proves a
// verified installation for the platform; the executable must then be a regular file (not a
// link) that stays inside the runtime root once every link on its way is resolved. Nothing
// is cached: every call reads the record and the disk afresh. None of this takes a lock; the
// record is replaced by a rename, so a reader sees an old or a new record whole.
//
// Blocking file work; never fails (a missing or unproven record is an answer of its own).

#include "managed_codex/records.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::managed_codex {

// The record in the runtime root, or nothing: no home folder, no file, not text, or refused
// by the strict reading (a listed key twice, a wrong type, "version" or "platform" missing).
std::optional<InstalledJson> read_installed_json();

// Three dot-separated groups of ASCII digits, optionally "-" and a suffix of letters,
// digits, "." and "-".
bool is_canonical_runtime_version(std::string_view text);

// The record proves a verified installation for `platform`: canonical version, that
// platform, a manifest signature, a verified artifact signature and a platform proof of the
// platform's kind ("minisign" for linux-x64, "codesign" with a team for darwin, "authenticode"
// with a certificate digest for win32).
bool installed_meta_has_required_security(InstalledJson const& record, std::string_view platform);

// The record's executable inside its install folder (`<root>/<version>/<platform>`): the
// recorded relative path, else "codex", else "bin/codex"; nothing when none is acceptable.
std::optional<std::filesystem::path> binary_path_for_installed_meta(InstalledJson const& record,
                                                                    std::string_view platform);

// `path` itself (no final link followed) is a regular file, and its canonical form lies
// strictly inside the canonical runtime root, compared by components.
bool is_regular_file_within_runtime_root(std::filesystem::path const& path);

// The proven record's executable for `platform`, or nothing.
std::optional<std::filesystem::path> managed_codex_binary_path(std::string_view platform);

// The installation as the disk shows it, stamped with the clock's time.
ManagedCodexRuntimeInstallState runtime_install_state(runtime::Clock const& clock);

// The archive path rule: a relative, normalised path of safe segments, or its refusal text.
std::expected<std::vector<std::string>, std::string> validate_relative_archive_path(std::string_view text);
// The same for the executable, whose last segment must be "codex", "codex.exe" or "codex.cmd".
std::expected<std::vector<std::string>, std::string> validate_executable_relative_path(std::string_view text);

// Whether an entry of any kind is there (a dangling link counts), without following a final
// link; other inspection failures are "[managed-codex] Failed to inspect path <path>: <error>".
std::expected<bool, std::string> has_path_entry(std::filesystem::path const& path);
// Removes the entry itself (a folder with its content, a link as a link); a missing entry is
// success.
std::expected<void, std::string> remove_path_entry(std::filesystem::path const& path);

}  // namespace quillop::managed_codex
