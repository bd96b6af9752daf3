#pragma once
// The building blocks every sidecar launch shares: the command under construction with the
// entry-point arguments, the caller secret, the session-delete authority of the global role and the
// once-per-process raise of the open-files limit. The relays that copy a sidecar's output into
// the log are in output_relays.hpp.
#include "net/caller_secret.hpp"
#include "process/spawn.hpp"
#include "sidecar/host.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::sidecar {

// A launch being assembled; nothing here starts it.
struct SidecarCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;            // after the program
  // "KEY=value" sets, a bare "KEY" removes; later entries win.
  std::vector<std::string> environment_changes;
  std::optional<std::filesystem::path> working_directory;

  // Sets (or replaces) one variable.
  void set_env(std::string_view key, std::string_view value);
  // Keeps the variable from the child, whatever this process has.
  void unset_env(std::string_view key);
  // The value a variable was set to here, if any.
  std::optional<std::string> env(std::string_view key) const;
};

inline constexpr std::string_view kSidecarMarkerArgument = "--quillop-sidecar";

enum class SidecarRole { global, session };

// This process's environment without the launch contract's per-launch variables, which each
// launch sets itself: the base environment of every sidecar.
std::vector<std::string> inherited_sidecar_environment();

// Adds the environment of the neighbouring services that `host` knows (the device link's
// authority, the proxy variables) and, once the management API has bound, its port
// (QUILLOP_MANAGEMENT_PORT) and, beside the port only, its bearer token
// (QUILLOP_MANAGEMENT_TOKEN).
void add_host_environment(SidecarCommand& command, SidecarHost const& host);

// What starts `command`: the program as the first argument, the inherited environment with
// the command's changes, standard input empty and both outputs piped for the relays.
process::SpawnOptions spawn_options(SidecarCommand const& command);

// Appends ["--import","tsx/esm"] for a ".ts" script, the script, "--port" N, the marker and
// "--sidecar-role" with the role.
void append_sidecar_entrypoint_args(SidecarCommand& command, std::filesystem::path const& script,
                                    uint16_t port, SidecarRole role);

// Global role: a fresh version-4 UUID, also set as QUILLOP_SESSION_DELETE_AUTHORITY on the
// command. Session role: nothing, and the command is unchanged.
std::optional<std::string> configure_session_delete_authority(SidecarCommand& command,
                                                              SidecarRole role);

// Every role: a fresh caller secret for `port`, set as QUILLOP_SIDECAR_CALLER_SECRET on the
// command; the sidecar refuses every request without it. The record of the launch keeps the
// answer, so the secret goes with every request to the port while the record lives. Fails
// only when the kernel's random source does.
std::expected<net::CallerSecret, std::string> configure_caller_secret(SidecarCommand& command,
                                                                     uint16_t port);

// Raises the soft RLIMIT_NOFILE to min(hard, 65536) the first time it is called in the
// process; later calls do nothing. Never fails (problems are logged).
void raise_open_files_limit_once();

// The decision of one raise, apart from the system calls, for tests: the target for the given
// limits (`unlimited` for RLIM_INFINITY).
uint64_t open_files_target(uint64_t hard, bool hard_unlimited);

}  // namespace quillop::sidecar
