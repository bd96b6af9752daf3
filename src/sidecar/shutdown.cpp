#include "sidecar/shutdown.hpp"

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "sidecar/duration_text.hpp"
#include "sidecar/timings.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillop::sidecar::shutdown {

using log::LogLevel;
namespace cleanup = process::process_cleanup;

std::atomic<bool> UPDATE_SHUTDOWN_IN_PROGRESS{false};

namespace {

struct UpdateQuiesce {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t active_permits = 0;  // guarded by mutex
  bool shutting_down = false;   // guarded by mutex
};

UpdateQuiesce& UPDATE_QUIESCE() {
  static UpdateQuiesce gate;
  return gate;
}

void release_permit() {
  auto& gate = UPDATE_QUIESCE();
  std::lock_guard lock(gate.mutex);
  if (gate.active_permits > 0) --gate.active_permits;
  if (gate.active_permits == 0) gate.changed.notify_all();
}

void release_gate() {
  auto& gate = UPDATE_QUIESCE();
  {
    std::lock_guard lock(gate.mutex);
    gate.shutting_down = false;
    UPDATE_SHUTDOWN_IN_PROGRESS.store(false);
    gate.changed.notify_all();
  }
  log::unified_log(LogLevel::info, "[sidecar] Update shutdown gate released");
}

std::string report_line(std::string_view what, cleanup::KillReport const& report) {
  return fmt::format("{} {} (roots={}, descendants={}, residual={}) in {}", what, report.killed,
                     report.roots, report.descendants, report.residual,
                     format_duration(report.elapsed));
}

void merge_residuals(std::vector<uint32_t>& tracked, cleanup::KillReport const& report) {
  if (report.residual_pids.empty()) return;
  tracked.insert(tracked.end(), report.residual_pids.begin(), report.residual_pids.end());
  std::ranges::sort(tracked);
  tracked.erase(std::unique(tracked.begin(), tracked.end()), tracked.end());
}

}  // namespace

UpdateSpawnPermit::UpdateSpawnPermit(UpdateSpawnPermit&& other) noexcept
    : armed_(std::exchange(other.armed_, false)) {}

UpdateSpawnPermit::~UpdateSpawnPermit() {
  if (armed_) release_permit();
}

UpdateShutdownGuard::UpdateShutdownGuard(UpdateShutdownGuard&& other) noexcept
    : armed_(std::exchange(other.armed_, false)) {}

UpdateShutdownGuard::~UpdateShutdownGuard() {
  if (armed_) release_gate();
}

std::expected<UpdateSpawnPermit, std::string> begin_update_spawn_permit() {
  auto& gate = UPDATE_QUIESCE();
  std::lock_guard lock(gate.mutex);
  if (gate.shutting_down) return std::unexpected(std::string("UPDATE_SHUTDOWN_IN_PROGRESS"));
  ++gate.active_permits;
  return UpdateSpawnPermit{};
}

std::expected<UpdateShutdownGuard, std::string> begin_update_shutdown() {
  auto& gate = UPDATE_QUIESCE();
  std::unique_lock lock(gate.mutex);
  if (gate.shutting_down)
    return std::unexpected(std::string("UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS"));
  gate.shutting_down = true;
  UPDATE_SHUTDOWN_IN_PROGRESS.store(true);
  while (gate.active_permits != 0) {
    log::unified_log(
        LogLevel::info,
        fmt::format("[sidecar] Waiting for {} owner creation(s) before update shutdown",
                    gate.active_permits));
    gate.changed.wait(lock);
  }
  log::unified_log(LogLevel::info, "[sidecar] Update shutdown gate acquired");
  return UpdateShutdownGuard{};
}

uint64_t active_permits() {
  auto& gate = UPDATE_QUIESCE();
  std::lock_guard lock(gate.mutex);
  return gate.active_permits;
}

std::string describe_process_matches(std::span<cleanup::ProcessMatch const> matches) {
  std::string text;
  size_t const count = std::min<size_t>(matches.size(), 8);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += " | ";
    text += matches[i].describe();
  }
  return text;
}

std::expected<void, std::string> stop_all_sidecars(SidecarRegistry& registry) {
  log::unified_log(LogLevel::info,
                      "[sidecar] Stopping all sidecars and cleaning up child processes...");
  {
    std::lock_guard lock(registry.mutex);
    registry.manager.stop_all();
  }
  auto scope = cleanup::this_instance();
  auto report = cleanup::kill_stale_processes_with_roots(scope, SIDECAR_CHILD_PATTERNS, {},
                                                         process::Timings{}, runtime::system_clock());
  if (report.roots + report.descendants == 0)
    log::unified_log(LogLevel::info,
                        fmt::format("[sidecar] Shutdown cleanup: nothing to kill ({})",
                                    format_duration(report.elapsed)));
  else
    log::unified_log(LogLevel::info, report_line("[sidecar] Shutdown cleanup: killed", report));
  return {};
}

std::expected<void, std::string> shutdown_for_update_with_roots(
    SidecarRegistry& registry, std::span<std::filesystem::path const> roots) {
  log::unified_log(LogLevel::info, "[sidecar] Shutdown for update: stopping all processes...");
  if (auto stopped = stop_all_sidecars(registry); !stopped) return stopped;
  auto const t = timings();
  auto const start = std::chrono::steady_clock::now();
  std::vector<uint32_t> tracked;
  auto delay = t.update_first_pause;
  auto scope = cleanup::this_instance();
  auto scan = [&] {
    auto matches =
        cleanup::find_matching_processes_with_roots(scope, SIDECAR_PROCESS_PATTERNS, roots);
    auto live = cleanup::find_live_processes_by_pid(scope.table, tracked);
    return std::pair{std::move(matches), std::move(live)};
  };
  bool timed_out = false;
  for (;;) {
    auto [matches, live] = scan();
    tracked.clear();
    for (auto const& process : live) tracked.push_back(process.pid);
    if (matches.empty() && live.empty()) {
      log::unified_log(LogLevel::info,
                          fmt::format("[sidecar] All processes terminated in {}",
                                      format_duration(std::chrono::steady_clock::now() - start)));
      break;
    }
    if (std::chrono::steady_clock::now() - start > t.update_deadline) {
      timed_out = true;
      break;
    }
    std::vector<cleanup::ProcessMatch> blocking = matches;
    blocking.insert(blocking.end(), live.begin(), live.end());
    log::unified_log(LogLevel::warn,
                        fmt::format("[sidecar] Waiting for {} update-blocking process(es): {}",
                                    blocking.size(), describe_process_matches(blocking)));
    auto report = cleanup::kill_stale_processes_with_roots(scope, SIDECAR_PROCESS_PATTERNS, roots,
                                                           process::Timings{}, runtime::system_clock());
    merge_residuals(tracked, report);
    if (report.roots + report.descendants != 0)
      log::unified_log(LogLevel::info,
                          report_line("[sidecar] Update shutdown kill pass: killed", report));
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, t.update_max_pause);
  }
  if (timed_out) {
    log::unified_log(LogLevel::warn,
                        "[sidecar] Update shutdown timeout, force killing remaining...");
    auto report = cleanup::kill_stale_processes_with_roots(scope, SIDECAR_PROCESS_PATTERNS, roots,
                                                           process::Timings{}, runtime::system_clock());
    log::unified_log(
        LogLevel::info,
        fmt::format("[sidecar] Force-kill final pass: killed {}, residual {} ({})", report.killed,
                    report.residual, format_duration(report.elapsed)));
    merge_residuals(tracked, report);
    auto [matches, live] = scan();
    if (!matches.empty() || !live.empty()) {
      std::vector<cleanup::ProcessMatch> survivors = matches;
      survivors.insert(survivors.end(), live.begin(), live.end());
      return std::unexpected("UPDATE_PROCESSES_STILL_RUNNING: " +
                             describe_process_matches(survivors));
    }
  }
  log::unified_log(LogLevel::info, "[sidecar] Shutdown for update complete");
  return {};
}

std::expected<void, std::string> shutdown_for_update_verified(SidecarHost const& host,
                                                              SidecarRegistry& registry) {
  std::vector<std::filesystem::path> roots;
  if (auto resources = host.resource_dir()) roots.push_back(*resources);
  if (auto exe = current_executable(); exe && exe->has_parent_path())
    roots.push_back(exe->parent_path());
  std::ranges::sort(roots);
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return shutdown_for_update_with_roots(registry, roots);
}

}  // namespace quillop::sidecar::shutdown
