#pragma once
// The update gate and the stopping of every sidecar.
//
// Code about to create an agent process takes an `UpdateSpawnPermit` and holds it until the
// creation is done. The update shutdown closes the gate (`begin_shutdown`), waits until
// no permit is out, stops every sidecar and then polls, kills and verifies until none of the
// sidecars' processes remains or its deadline passes. `stop_all_sidecars` empties the
// registry and sweeps leftover helper processes; it runs at exit too.
//
// Each set of sidecar services owns one gate (`UpdateGate`). It is one std::mutex and condition
// variable, which a failing holder cannot leave broken, so the broken-gate answers never arise.
// Every function may run on any thread; the shutdown functions block for seconds and belong on
// the blocking pool.
#include "process/process_cleanup.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quillop::sidecar {
class SidecarServices;
}

namespace quillop::sidecar::shutdown {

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

class UpdateGate;

// One permit out; released on destruction. Move-only; must not outlive its gate.
class UpdateSpawnPermit {
 public:
  UpdateSpawnPermit(UpdateSpawnPermit&& other) noexcept;
  UpdateSpawnPermit& operator=(UpdateSpawnPermit&&) = delete;
  UpdateSpawnPermit(UpdateSpawnPermit const&) = delete;
  ~UpdateSpawnPermit();

 private:
  friend class UpdateGate;
  explicit UpdateSpawnPermit(UpdateGate& gate) : gate_(&gate) {}
  UpdateGate* gate_;
};

// A closed gate; releasing it opens the gate again. Move-only; must not outlive its gate.
class UpdateShutdownGuard {
 public:
  UpdateShutdownGuard(UpdateShutdownGuard&& other) noexcept;
  UpdateShutdownGuard& operator=(UpdateShutdownGuard&&) = delete;
  UpdateShutdownGuard(UpdateShutdownGuard const&) = delete;
  ~UpdateShutdownGuard();

 private:
  friend class UpdateGate;
  explicit UpdateShutdownGuard(UpdateGate& gate) : gate_(&gate) {}
  UpdateGate* gate_;
};

// The gate of one set of sidecar services. Thread-safety: every member may be called from any
// thread at once.
class UpdateGate {
 public:
  UpdateGate() = default;
  UpdateGate(UpdateGate const&) = delete;
  UpdateGate& operator=(UpdateGate const&) = delete;

  // Fails with "UPDATE_SHUTDOWN_IN_PROGRESS" while the gate is closed or closing.
  std::expected<UpdateSpawnPermit, std::string> begin_spawn_permit();
  // Closes the gate and waits, without a limit, until no permit is out. Fails with
  // "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS" when it is already closed or closing.
  std::expected<UpdateShutdownGuard, std::string> begin_shutdown();
  // Set while the gate is closed or closing; the health monitors skip their work then.
  bool shutdown_in_progress() const { return in_progress_.load(); }
  // Permits currently out (for tests and log lines).
  uint64_t active_permits() const;

 private:
  friend class UpdateSpawnPermit;
  friend class UpdateShutdownGuard;
  void release_permit();
  void release_gate();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  uint64_t active_permits_ = 0;
  bool shutting_down_ = false;
  // Follows shutting_down_, readable without the mutex.
  std::atomic<bool> in_progress_{false};
};

// At most the first 8 matches as "pid=… name=… reason=… exe=…", joined with " | ".
std::string describe_process_matches(
    std::span<process::process_cleanup::ProcessMatch const> matches);

// Stops every registered sidecar, then one kill pass over the helper patterns with no roots.
std::expected<void, std::string> stop_all_sidecars(SidecarRegistry& registry);

// `roots` are checked by the process area, which refuses system folders and the home folder.
// Polls on the services' clock within their update deadline. Blocks.
std::expected<void, std::string> shutdown_for_update_with_roots(
    SidecarServices& services, std::span<std::filesystem::path const> roots);
// The resource folder and the executable's folder as roots, then the update shutdown.
std::expected<void, std::string> shutdown_for_update_verified(SidecarServices& services);

}  // namespace quillop::sidecar::shutdown
