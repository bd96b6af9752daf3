#pragma once

// One short-lived child with a deadline and its standard output captured: the probes that
// ask a tool something (a command-line runtime's `--version`, the login shell's PATH).
//
// The child is started by `spawn_process_group` (its own group, argument vector, standard
// input and error on /dev/null). Its output is read while it runs, so a child that prints
// much cannot fill the pipe and stall until the deadline. At the deadline its whole group is
// killed and the leader reaped before the call returns. When the leader exits in time, what
// is left of its group is ended as every dropped `ChildTree` ends it.
//
// Blocks its thread for at most the deadline (plus the kill); run it on a blocking worker.

#include "process/child_tree.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillop::process {

// What the child's environment starts from before `environment_changes` apply: this
// process's own environment, or nothing at all (a tool that must see only what the caller
// hands it, never a secret this process happens to hold).
enum class BaseEnvironment { inherited, empty };

struct CapturedRun {
  // The child outlived the deadline: its group was killed and the leader reaped.
  bool timed_out = false;
  // How the leader ended; nothing when it timed out.
  std::optional<ExitStatus> status;
  // What it wrote to standard output, cut after `max_bytes` (the rest is read and dropped);
  // after a time-out, what it wrote before.
  std::string output;
  // Standard error, the same way, when the call asked for it (`max_error_bytes`).
  std::string error_output;
};

// The longest single wait while the child runs; its exit and its output end a wait sooner.
inline constexpr std::chrono::milliseconds kDefaultCapturePoll{50};

// Runs `argv` (argv[0] is the program; a bare name is searched in this process's PATH) for at
// most `deadline` on `clock`, counted from the call. Each wait is a real poll of the child's
// exit and output of at most `poll`, and never past the deadline as the clock tells it. The
// child's tree carries `timings` and `clock` for the termination of what is left of its group.
// Fails with the spawn's error when the program cannot start (nothing is left running then),
// with EINVAL for an empty `argv`, and with the wait's error when the leader cannot be waited
// for (its group is killed first). `environment_changes` apply to this process's environment
// as `SpawnOptions::extra_environment` do. With `working_directory` the child starts there
// (a folder it cannot enter fails the start). With `max_error_bytes` standard error is
// captured too, cut after that many bytes, instead of going to /dev/null. With
// `BaseEnvironment::empty` the changes apply to an empty environment instead (the data-folder
// marker is still added, as for every child).
std::expected<CapturedRun, std::error_code> run_and_capture(std::vector<std::string> const& argv,
                                                            std::chrono::nanoseconds deadline,
                                                            std::size_t max_bytes,
                                                            std::chrono::nanoseconds poll,
                                                            Timings const& timings,
                                                            runtime::Clock& clock,
                                                            std::vector<std::string> const& environment_changes = {},
                                                            std::optional<std::filesystem::path> const& working_directory = {},
                                                            std::optional<std::size_t> max_error_bytes = {},
                                                            BaseEnvironment base_environment = BaseEnvironment::inherited);

}  // namespace quillop::process
