#include "sidecar/shutdown.hpp"

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "sidecar/duration_text.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace quillop::sidecar::shutdown {

using log::LogLevel;
namespace cleanup = process::process_cleanup;

namespace {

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
    : gate_(std::exchange(other.gate_, nullptr)) {}

UpdateSpawnPermit::~UpdateSpawnPermit() {
  if (gate_ != nullptr) gate_->release_permit();
}

UpdateShutdownGuard::UpdateShutdownGuard(UpdateShutdownGuard&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)) {}

UpdateShutdownGuard::~UpdateShutdownGuard() {
  if (gate_ != nullptr) gate_->release_gate();
}

void UpdateGate::release_permit() {
  std::lock_guard lock(mutex_);
  if (active_permits_ > 0) --active_permits_;
  if (active_permits_ == 0) changed_.notify_all();
}

void UpdateGate::release_gate() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = false;
    in_progress_.store(false);
    changed_.notify_all();
  }
  log::unified_log(LogLevel::info, "[sidecar] Update shutdown gate released");
}

std::expected<UpdateSpawnPermit, std::string> UpdateGate::begin_spawn_permit() {
  std::lock_guard lock(mutex_);
  if (shutting_down_) return std::unexpected(std::string("UPDATE_SHUTDOWN_IN_PROGRESS"));
  ++active_permits_;
  return UpdateSpawnPermit(*this);
}

std::expected<UpdateShutdownGuard, std::string> UpdateGate::begin_shutdown() {
  std::unique_lock lock(mutex_);
  if (shutting_down_)
    return std::unexpected(std::string("UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS"));
  shutting_down_ = true;
  in_progress_.store(true);
  while (active_permits_ != 0) {
    log::unified_log(
        LogLevel::info,
        fmt::format("[sidecar] Waiting for {} owner creation(s) before update shutdown",
                    active_permits_));
    changed_.wait(lock);
  }
  log::unified_log(LogLevel::info, "[sidecar] Update shutdown gate acquired");
  return UpdateShutdownGuard(*this);
}

uint64_t UpdateGate::active_permits() const {
  std::lock_guard lock(mutex_);
  return active_permits_;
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
    SidecarServices& services, std::span<std::filesystem::path const> roots) {
  log::unified_log(LogLevel::info, "[sidecar] Shutdown for update: stopping all processes...");
  if (auto stopped = stop_all_sidecars(*services.registry()); !stopped) return stopped;
  auto const& t = services.timings();
  auto& clock = services.clock();
  auto const start = clock.now();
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
                                      format_duration(clock.now() - start)));
      break;
    }
    if (clock.now() - start > t.update_deadline) {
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
    clock.block_for(runtime::clock_span(delay));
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

std::expected<void, std::string> shutdown_for_update_verified(SidecarServices& services) {
  std::vector<std::filesystem::path> roots;
  if (auto resources = services.host().resource_dir()) roots.push_back(*resources);
  if (auto exe = current_executable(); exe && exe->has_parent_path())
    roots.push_back(exe->parent_path());
  std::ranges::sort(roots);
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return shutdown_for_update_with_roots(services, roots);
}

}  // namespace quillop::sidecar::shutdown
