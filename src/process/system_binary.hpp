#pragma once

// The search path for outside tools (node, npm packages, agent command-line tools, git). A
// program started from the desktop inherits a minimal PATH, so the inherited entries are
// followed by the application's own Node.js folders, the usual system folders, the per-user
// tool folders and, last, the PATH that the user's login shell reports. The login shell is
// slow to ask, so it is asked at most once per process and its answer (or its failure) is
// cached; the rest is rebuilt on every call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillop::process::system_binary {

// The search path, entries joined with ':'; the empty text when an entry itself contains ':'.
// The first call in a process blocks while the login shell is asked (up to
// `Timings::login_shell_deadline`); call it from a blocking worker where that matters.
std::string augmented_path();

// What `augmented_path` builds from, gathered from the environment by it.
struct SearchPathSources {
  std::optional<std::string> inherited_path{};        // PATH; nothing when unset or not UTF-8
  std::optional<std::filesystem::path> executable{};  // the running executable
  std::optional<std::filesystem::path> home{};        // the home folder
  std::optional<std::string> login_shell_path{};      // the login shell's PATH
};

// The search path from explicit sources, with no detection of its own.
std::string build_search_path(SearchPathSources const& sources);

// Appends `folder` as text (invalid UTF-8 replaced) through `push_path_string`.
void push_path_part(std::vector<std::string>& entries, std::filesystem::path const& folder);

// Appends `entry` unless it is empty or an equal text is already listed.
void push_path_string(std::vector<std::string>& entries, std::string entry);

// The login shell's PATH, asked on the first call of the process and cached, failure
// included. Concurrent first callers wait for the one detection.
std::optional<std::string> detect_shell_path();

// The shell to ask: SHELL; when it is unset or not UTF-8, the user's shell from the password
// database, then "/bin/sh". A SHELL set to the empty text is answered as it is, and such a
// shell cannot be started.
std::string login_shell_program();

// Asks `shell` once, without the cache: runs it as an interactive login shell that echoes its
// PATH between two markers, within the login-shell deadline. Nothing when it cannot be
// started, times out (it is killed and reaped), exits unsuccessfully, prints no pair of
// markers, or reports 10 bytes or fewer.
std::optional<std::string> ask_login_shell(std::string const& shell);

}  // namespace quillop::process::system_binary
