#pragma once

// Starting a child as the leader of its own process group, through posix_spawn attributes.
// The child gets an argument vector (no shell ever sees outside text), a default signal
// disposition and an empty signal mask (this process ignores SIGPIPE; its children must not
// inherit that), and always the data-folder marker of `instance_marker.hpp`.

#include "process/child_tree.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillop::process {

enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
  // An executable path. A bare name (no '/') is searched in this process's PATH.
  std::string program{};
  // The whole argument vector, argv[0] included; empty means { program }.
  std::vector<std::string> arguments{};
  // "KEY=value" entries; nothing means this process's environment.
  std::optional<std::vector<std::string>> environment{};
  // Changes to the environment above, in order: "KEY=value" adds or replaces KEY, a bare
  // "KEY" (no '=') removes it.
  std::vector<std::string> extra_environment{};
  std::optional<std::filesystem::path> working_directory{};
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // With a piped standard input: bytes put into the pipe before the child starts, as many as
  // the pipe holds (its capacity is raised towards their size where the system allows). A
  // child that exits without reading its input then never leaves them unwritten, whatever
  // the scheduling. The tree's `stdin_prefilled` tells how many went in; the caller writes
  // the rest.
  std::string_view stdin_prefill{};
};

// Starts the child. The returned tree is armed: dropping it terminates the group, on `timings`
// and `clock`. Fails with the error of the pipe, pidfd or spawn call; nothing is left running
// then. Requires: `clock` outlives the tree.
std::expected<ChildTree, std::error_code> spawn_process_group(SpawnOptions const& options,
                                                              Timings const& timings,
                                                              runtime::Clock& clock);

// The environment a child gets: `base` with `extra` changes and the instance marker applied,
// each replacing (or, a bare "KEY", removing) the entry of the same name. Exposed for tests.
std::vector<std::string> child_environment(std::vector<std::string> base,
                                           std::vector<std::string> const& extra);

}  // namespace quillop::process
