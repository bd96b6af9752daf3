#pragma once

// Which shell a terminal runs and the environment it runs in: the application's own
// environment with the application's tool folders first on the search path, the user's proxy
// for general requests (or the inherited proxy with the loopback hosts exempt), the sidecar's
// port and the terminal's identity variables. Nothing in this process's own environment
// changes; only the shell's start options do. The settings are read afresh on every call.
//
// Thread-safety: no state; any thread may call these at any time.

#include "process/spawn.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillop::terminal {

// The fixed identity of a terminal's shell, set on every one.
inline constexpr std::string_view kTermValue = "xterm-256color";
inline constexpr std::string_view kColorTermValue = "truecolor";
inline constexpr std::string_view kTermProgramValue = "Quillop";
inline constexpr std::string_view kDefaultLang = "en_US.UTF-8";

// `SHELL` when it is set and valid UTF-8 (used as it is: an empty one makes the start fail),
// else the user's shell from the password database, else "/bin/sh".
std::string default_shell();

// The tool folders that exist, in the order they go on the search path: the executables'
// folder beside `resource_dir` ("bin" in the staged tree, whose parent holds "Resources"),
// "binaries" and "nodejs/bin" inside `resource_dir`, and "bin" in the data folder of `home`.
// A missing resource folder skips the first three, a missing home the last; an entry counts
// when anything exists at its path (links followed).
std::vector<std::filesystem::path> tool_folders(std::optional<std::filesystem::path> const& resource_dir,
                                                std::optional<std::filesystem::path> const& home);

// Adds the shell's changes to `command.extra_environment` (see `process::SpawnOptions`), in
// this order: PATH (only when a tool folder exists), the proxy variables, QUILLOP_PORT (only
// with a sidecar port), PROMPT_EOL_MARK, TERM, COLORTERM, TERM_PROGRAM, LANG (only when the
// application has none that is valid text) and QUILLOP_TERMINAL. Never fails: an invalid
// proxy setting is logged and the shell starts without the proxy.
void inject_terminal_env(process::SpawnOptions& command,
                         std::optional<std::filesystem::path> const& resource_dir,
                         std::optional<std::uint16_t> sidecar_port);

}  // namespace quillop::terminal
