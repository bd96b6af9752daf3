#pragma once

// The branch checked out in a workspace, as `git rev-parse --abbrev-ref HEAD` names it there.
// `git` is found through the search path and started with an argument vector, never a shell.

#include "runtime/clock.hpp"
#include "workspace_files/timings.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillop::workspace_files::git_branch {

// The branch of the repository holding `folder`, trimmed; nothing when `git` cannot start,
// exits with a status other than 0, prints only white space, or is still running after
// `timings.git_branch_timeout` on `clock` (its process group is then ended). Blocks for at
// most that bound; call from a blocking-pool thread.
std::optional<std::string> run_git_branch(std::filesystem::path const& folder,
                                          Timings const& timings, runtime::Clock& clock);

}  // namespace quillop::workspace_files::git_branch
