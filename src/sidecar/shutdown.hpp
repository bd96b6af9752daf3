#pragma once
// The update gate and the stopping of every sidecar.
//
// Code about to create an agent process takes an `UpdateSpawnPermit` and holds it until the
// creation is done. The update shutdown closes the gate (`begin_update_shutdown`), waits until
// no permit is out, stops every sidecar and then polls, kills and verifies until none of the
// sidecars' processes remains or its deadline passes. `stop_all_sidecars` empties the
// registry and sweeps leftover helper processes; it runs at exit too.
//
// The gate is one std::mutex and condition variable, which a failing holder cannot leave
// broken, so the broken-gate answers never arise. Every function may run on any thread;
// the shutdown functions block for seconds and belong on the blocking pool.
#include "process/process_cleanup.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quillop::sidecar::shutdown {

// Set while the gate is closed or closing; the health monitors skip their work then.
extern std::atomic<bool> UPDATE_SHUTDOWN_IN_PROGRESS;

inline constexpr std::array<process::process_cleanup::PatternRow, 5> SIDECAR_CHILD_PATTERNS{{
    {"SDK", "claude-agent-sdk"},
    {"MCP", ".quillop/mcp/"},
    {"MCP-ext", "@playwright/mcp"},
    {"MCP-ext", "@anthropic-ai/mcp"},
    {"nodejs", "/quillop/nodejs/"},
}};

inline constexpr std::array<process::process_cleanup::PatternRow, 6> SIDECAR_PROCESS_PATTERNS{{
    {"sidecar", "--quillop-sidecar"},
    {"SDK", "claude-agent-sdk"},
    {"MCP", ".quillop/mcp/"},
    {"MCP-ext", "@playwright/mcp"},
    {"MCP-ext", "@anthropic-ai/mcp"},
    {"nodejs", "/quillop/nodejs/"},
}};

// One permit out; released on destruction. Move-only.
class UpdateSpawnPermit {
 public:
  UpdateSpawnPermit(UpdateSpawnPermit&& other) noexcept;
  UpdateSpawnPermit& operator=(UpdateSpawnPermit&&) = delete;
  UpdateSpawnPermit(UpdateSpawnPermit const&) = delete;
  ~UpdateSpawnPermit();

 private:
  friend std::expected<UpdateSpawnPermit, std::string> begin_update_spawn_permit();
  UpdateSpawnPermit() = default;
  bool armed_ = true;
};

// A closed gate; releasing it opens the gate again. Move-only.
class UpdateShutdownGuard {
 public:
  UpdateShutdownGuard(UpdateShutdownGuard&& other) noexcept;
  UpdateShutdownGuard& operator=(UpdateShutdownGuard&&) = delete;
  UpdateShutdownGuard(UpdateShutdownGuard const&) = delete;
  ~UpdateShutdownGuard();

 private:
  friend std::expected<UpdateShutdownGuard, std::string> begin_update_shutdown();
  UpdateShutdownGuard() = default;
  bool armed_ = true;
};

// Fails with "UPDATE_SHUTDOWN_IN_PROGRESS" while the gate is closed or closing.
std::expected<UpdateSpawnPermit, std::string> begin_update_spawn_permit();
// Closes the gate and waits, without a limit, until no permit is out. Fails with
// "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS" when it is already closed or closing.
std::expected<UpdateShutdownGuard, std::string> begin_update_shutdown();
// Permits currently out (for tests and log lines).
uint64_t active_permits();

// At most the first 8 matches as "pid=… name=… reason=… exe=…", joined with " | ".
std::string describe_process_matches(
    std::span<process::process_cleanup::ProcessMatch const> matches);

// Stops every registered sidecar, then one kill pass over the helper patterns with no roots.
std::expected<void, std::string> stop_all_sidecars(SidecarRegistry& registry);

// `roots` are checked by the process area, which refuses system folders and the home folder.
std::expected<void, std::string> shutdown_for_update_with_roots(
    SidecarRegistry& registry, std::span<std::filesystem::path const> roots);
// The resource folder and the executable's folder as roots, then the update shutdown.
std::expected<void, std::string> shutdown_for_update_verified(SidecarHost const& host,
                                                              SidecarRegistry& registry);

}  // namespace quillop::sidecar::shutdown
