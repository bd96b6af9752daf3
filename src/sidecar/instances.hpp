#pragma once
// Starting, finding and stopping the tab-keyed sidecars: one per chat tab (the key is the
// tab id), the global sidecar ("__global__") and the legacy one ("__legacy__"). This module
// owns their launch contract: program, arguments, environment, working folder, output
// relays, port choice, when a process counts as started, and what is registered.
//
// Every operation blocks: a start holds its thread through the TCP health wait (minutes at
// worst), so callers run it on the blocking pool. The registry lock is held from the reuse
// check through registration and never across the health wait or the pause before an
// immediate exit is reported.
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"
#include "sidecar/start_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillop::sidecar::instances {

inline constexpr std::string_view kGlobalKey = "__global__";
inline constexpr std::string_view kLegacyKey = "__legacy__";

// Starts the key's sidecar, or answers the port of the one that already runs.
// "__global__" must come without an agent folder; every other key needs one. Holds an update
// spawn permit of the services' gate and waits for their start-up barrier first. Fails with
// `update_in_progress` during an update shutdown (before anything else), `agent_dir_not_allowed`
// / `agent_dir_missing`, `node_not_found`, `script_not_found`, `no_free_port`,
// `agent_dir_failed` (global key), `spawn_failed`, `exited_immediately`, `not_ready` when the
// health wait fails, or `replaced` when a newer start for the key took it meanwhile.
std::expected<uint16_t, StartError> start_tab_sidecar(
    SidecarServices& services, std::string const& key,
    std::optional<std::filesystem::path> agent_dir);

// The global sidecar, then its port file on success.
std::expected<uint16_t, StartError> start_global_sidecar(SidecarServices& services);

// Removes and drops the key's instance (terminating its group); succeeds also when none.
std::expected<void, std::string> stop_tab_sidecar(SidecarRegistryHandle const& registry,
                                                  std::string const& key);

// "http://127.0.0.1:<port>" of the key's running instance, or of the healthy session sidecar
// the tab shows; else "No running sidecar for tab <key>".
std::expected<std::string, std::string> get_tab_server_url(SidecarRegistryHandle const& registry,
                                                           std::string const& key);

std::expected<SidecarStatus, std::string> get_tab_sidecar_status(
    SidecarRegistryHandle const& registry, std::string const& key);

struct GlobalSidecarStatus {
  uint16_t port = 0;
  bool running = false;
  MonotonicInstant started_at{};
  // Whether the process is alive, read without changing `running`.
  bool process_alive = false;
};
// Nothing when no "__global__" instance is registered.
std::optional<GlobalSidecarStatus> check_global_sidecar_status(
    SidecarRegistryHandle const& registry);

// The global role's own agent folder: a fresh 0700 folder "quillop-global-<pid>-XXXXXX"
// under $TMPDIR (else /tmp). Fails with the launch's error text.
std::expected<std::filesystem::path, std::string> create_global_agent_dir();

// Where those folders are made: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path global_agent_dir_root();

// Removes the folders "quillop-global-<pid>-XXXXXX" in `root` that an earlier run left: real
// folders (a link of that name is left alone, and nothing inside is followed) owned by this
// user whose pid no longer runs. Answers how many it removed; each removal is logged.
int remove_stale_global_agent_dirs(std::filesystem::path const& root);

}  // namespace quillop::sidecar::instances
