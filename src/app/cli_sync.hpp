#pragma once

// The command-line launcher `~/.quillop/bin/quillop`: a four-line shell script that re-enters
// the running executable in its command-line mode with the user's arguments. Its text is its
// own version record (the generation in line 2, the executable in line 4), so a new
// generation, an executable that moved or a hand edit leads to a rewrite, and an unchanged
// installation to none. The replacement goes through a temporary file and a rename, so a
// shell starting the launcher sees the old or the new text whole.
//
// Blocking file work; call on a blocking-pool thread. No lock: two syncs write the same text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::app::cli_sync {

inline constexpr std::string_view kLauncherGeneration = "43";

// The launcher's four lines for `executable` (lossy UTF-8). The path stands between double
// quotes with `"`, `$`, `` ` `` and `\` escaped by a backslash, so no path can end the quotes
// or make the shell expand anything; an ordinary path reads as written.
std::string launcher_text(std::filesystem::path const& executable);

// Installs or refreshes the launcher under `home` for `executable` (the running program's
// path, or why it is unknown) and removes the older generations' `~/.quillop/.cli-version`
// and `bin/quillop.cmd`. True when anything on disk changed (then "[cli] Synced CLI thin
// launchers (v43)" is logged), false when all was current; the mode is 0755 either way. A
// link in the launcher's place is replaced, never followed; the new text goes to a fresh
// temporary sibling created exclusively (a link planted in the folder is never written
// through), given its mode on the descriptor and renamed over the launcher. Fails with "Home
// dir not found", "Failed to create bin dir: ", "Current exe not found: ", "quillop: Failed
// to write \"<launcher>\": ", "quillop: Failed to install \"<launcher>\": " (the temporary
// file removed) or "Failed to set permissions: ".
std::expected<bool, std::string> sync_cli(std::optional<std::filesystem::path> const& home,
                                          std::expected<std::filesystem::path, std::string> const& executable);

// The running executable's path from /proc/self/exe, or the system's text.
std::expected<std::filesystem::path, std::string> running_executable();

}  // namespace quillop::app::cli_sync
