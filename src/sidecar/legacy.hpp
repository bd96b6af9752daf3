#pragma once
// The older single-sidecar interface, kept on top of the tab-keyed instances: one sidecar
// per application under the key "__legacy__", started for one project folder. Nothing is
// stored here; a restart takes its folder from the registered instance. Blocking, like the
// launch itself.
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"
#include "sidecar/start_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillop::sidecar::legacy {

// Stops the legacy instance, then starts a fresh one for `agent_dir`. The prompt is unused.
std::expected<uint16_t, StartError> start_sidecar(SidecarServices& services,
                                                  std::filesystem::path agent_dir,
                                                  std::optional<std::string> initial_prompt);
// Restarts with the registered instance's folder; `no_previous_agent_dir` when there is none.
std::expected<uint16_t, StartError> restart_sidecar(SidecarServices& services);
// The running instance's port, else a restart.
std::expected<uint16_t, StartError> ensure_sidecar_running(SidecarServices& services);
std::expected<bool, std::string> check_process_alive(SidecarRegistryHandle const& registry);

}  // namespace quillop::sidecar::legacy
