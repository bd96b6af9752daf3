#pragma once

// The command-line mode: started with one of its words anywhere among its arguments, the
// executable only runs the agent command-line script from its resources with the bundled
// Node.js, handing it the user's arguments and the running application's global sidecar
// port, and exits with the script's code. It builds no window, takes no lock, writes no
// log and starts no thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::app::cli {

// True when at least one argument equals one of the 24 words, byte for byte.
bool is_cli_mode(std::span<std::string const> arguments);

// Runs the script and returns the exit status for the process; messages go to standard
// error.
int run(std::span<std::string const> arguments);

// The pieces of `run`, kept apart so they test without a child.

// The folder two levels above the executable (the executable's own folder when it has no
// parent).
std::filesystem::path resource_base(std::filesystem::path const& executable);

// The port file's text, trimmed, when it is an unsigned 16-bit decimal number.
std::optional<std::string> parse_port_text(std::string_view text);

struct ScriptLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program
  std::vector<std::pair<std::string, std::string>> environment;  // set over the inherited one
};

ScriptLaunch build_script_launch(std::filesystem::path const& node, std::filesystem::path const& script,
                                 std::span<std::string const> arguments, std::optional<std::string> const& port);

inline constexpr std::string_view loopback_no_proxy = "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]";

}  // namespace quillop::app::cli
