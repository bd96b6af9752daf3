#pragma once

// Starting a child as the leader of its own process group, through posix_spawn attributes.
// The child gets an argument vector (no shell ever sees outside text), a default signal
// disposition and an empty signal mask (this process ignores SIGPIPE; its children must not
// inherit that), and the data-folder marker of `instance_marker.hpp` unless its options leave
// it out. It holds only descriptors 0, 1 and 2: every other descriptor of this process is
// closed in it, also those opened without close-on-exec. Its session form starts it as the
// leader of a session of its own on a terminal (see `SpawnOptions::controlling_terminal`).

#include "process/child_tree.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillop::process {

enum class Stdio { inherit, null, pipe };

// How the child's processes are held together: a process group of its own
// (`spawn_process_group`; a process that leaves the group with setsid escapes its ending),
// or also a PID namespace of its own (`spawn_contained`).
enum class Containment { group, pid_namespace };

// Whether the child's environment gets the data-folder marker. A child whose descendants are
// the user's own (an interactive shell) leaves it out, so that the clean-up of this data
// folder's leftovers never takes them for ours.
enum class InstanceMarker { added, left_out };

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
  // The session form (`spawn_process_group` only): when set, the child leads a session of
  // its own instead of a process group in this one (the group then equals the session), and
  // opens this terminal device as descriptor 0, duplicated to 1 and 2, which makes it the
  // session's controlling terminal. The three stream modes are not used then. The parent
  // never opens the device itself.
  std::optional<std::filesystem::path> controlling_terminal{};
  InstanceMarker instance_marker = InstanceMarker::added;
};

// The category of the errors that say the system refused a PID namespace (no user
// namespaces for this user, a limit reached, a kernel without them). Such a start can be
// made again with `Containment::group`.
std::error_category const& containment_category();

// Starts the child. The returned tree is armed: dropping it terminates the group, on `timings`
// and `clock`. Fails with the error of the pipe, pidfd or spawn call (in
// `containment_category` when the namespace was refused); nothing is left running then.
// Blocks until the program has been executed (or failed to be). Requires: `clock` outlives
// the tree.
std::expected<ChildTree, std::error_code> spawn_process_group(SpawnOptions const& options,
                                                              Timings const& timings,
                                                              runtime::Clock& clock);

// A child in a PID namespace of its own, and where its init reports the program's status.
struct ContainedChild {
  ChildTree tree;
  fs::UniqueFd status_report;  // read with `reported_exit_status` once the tree's leader ended
};

// Starts the child as `spawn_process_group` does (not in the session form: EINVAL), but in a PID namespace of its own, entered
// through a user namespace that maps only this user's own ids. A small init is the
// namespace's first process: it starts the program as its child, reaps whatever is left to
// it, and once the program has ended reports its status and exits, upon which the system
// ends every other process of the namespace, also those that left the group. The tree's pid
// is the init's, which leads the group the program is in, so group signals reach the
// program; the init itself, as a namespace's first process, takes only SIGKILL (which ends
// the namespace at once). The tree's own exit status is the init's; the program's is
// reported. Fails in `containment_category` when the system refuses the namespace (the
// caller may then start the child with `spawn_process_group`), otherwise as
// `spawn_process_group` does.
std::expected<ContainedChild, std::error_code> spawn_contained(SpawnOptions const& options,
                                                               Timings const& timings,
                                                               runtime::Clock& clock);

// The program's status as a contained child's init reported it; nothing when the init ended
// before it could (a SIGKILL of the group). Call once the tree's leader has ended.
std::optional<ExitStatus> reported_exit_status(fs::UniqueFd const& status_report);

// The environment a child gets: `base` with `extra` changes and (unless left out) the instance
// marker applied, each replacing (or, a bare "KEY", removing) the entry of the same name.
// Exposed for tests.
std::vector<std::string> child_environment(std::vector<std::string> base,
                                           std::vector<std::string> const& extra,
                                           InstanceMarker marker = InstanceMarker::added);

}  // namespace quillop::process
