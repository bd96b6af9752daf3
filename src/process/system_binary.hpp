#pragma once

// The search path for outside tools (node, npm packages, agent command-line tools, git). A
// program started from the desktop inherits a minimal PATH, so the inherited entries are
// followed by the application's own Node.js folders, the usual system folders, the per-user
// tool folders and, last, the PATH that the user's login shell reports. The login shell is
// slow to ask, so a `ToolSearchPath` asks it at most once and keeps its answer (or its
// failure); the rest is rebuilt on every call. Each service that looks tools up owns one
// `ToolSearchPath`, so a test starts from an empty cache by making a fresh one.

#include "process/timings.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillop::runtime {
class Clock;
}

namespace quillop::process::system_binary {

// The cached login-shell answer of one owner.
// Thread-safety: `detect_shell_path` may be called from any number of threads at once.
class ToolSearchPath {
 public:
  // The login shell is asked within `timings.login_shell_deadline` on `clock`.
  // Requires: `clock` outlives this object.
  ToolSearchPath(Timings const& timings, runtime::Clock& clock);
  ToolSearchPath(ToolSearchPath const&) = delete;
  ToolSearchPath& operator=(ToolSearchPath const&) = delete;

  // The login shell's PATH, asked on the first call and kept, failure included. Concurrent
  // first callers wait for the one detection. Blocks while the shell is asked.
  std::optional<std::string> detect_shell_path();

 private:
  Timings const timings_;
  runtime::Clock& clock_;

  std::once_flag asked_;
  std::optional<std::string> answer_;  // written once under asked_
};

// The search path, entries joined with ':'; the empty text when an entry itself contains ':'.
// The first call on `tools` blocks while the login shell is asked (up to
// `Timings::login_shell_deadline`); call it from a blocking worker where that matters.
std::string augmented_path(ToolSearchPath& tools);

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

// The shell to ask: SHELL; when it is unset or not UTF-8, the user's shell from the password
// database, then "/bin/sh". A SHELL set to the empty text is answered as it is, and such a
// shell cannot be started.
std::string login_shell_program();

// Asks `shell` once, without the cache: runs it as an interactive login shell that echoes its
// PATH between two markers, within `timings.login_shell_deadline` on `clock`. Nothing when it
// cannot be started, times out (it is killed and reaped), exits unsuccessfully, prints no pair
// of markers, or reports 10 bytes or fewer.
std::optional<std::string> ask_login_shell(std::string const& shell, Timings const& timings,
                                           runtime::Clock& clock);

}  // namespace quillop::process::system_binary
