#include "session_sidecar/session_monitor.hpp"

#include "session_sidecar/lifecycle_locks.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/clock.hpp"
#include "session_sidecar/session_state.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include <unordered_map>
#include <vector>

namespace quillop::session_sidecar::session_monitor {

using log::LogLevel;
using namespace std::chrono_literals;

namespace {

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

// Failed restarts per session since its sidecar was found dead; the monitor task owns it.
using AttemptCounts = std::unordered_map<std::string, uint32_t>;

bool dead_and_owned(sidecar::SessionSidecar& sidecar) {
  return sidecar.is_dead() && !sidecar.owners.empty();
}

void collect_dead_owned(sidecar::SidecarRegistry& registry, AttemptCounts& attempts) {
  std::lock_guard lock(registry.mutex);
  for (auto& [session_id, sidecar] : registry.manager.sidecars)
    if (dead_and_owned(sidecar)) attempts.try_emplace(session_id, 0);
}

// Keeps a count only while there is still something to restart for it.
void prune_attempts(sidecar::SidecarRegistry& registry, AttemptCounts& attempts) {
  for (auto entry = attempts.begin(); entry != attempts.end();) {
    bool keep = false;
    {
      std::lock_guard lock(registry.mutex);
      auto& manager = registry.manager;
      if (auto live = manager.sidecars.find(entry->first); live != manager.sidecars.end())
        keep = dead_and_owned(live->second);
      if (auto held = manager.parked_sidecars.find(entry->first);
          held != manager.parked_sidecars.end())
        keep = keep || !held->second.owners.empty();
    }
    entry = keep ? std::next(entry) : attempts.erase(entry);
  }
}

// Under the registry lock: parks a dead, owned sidecar unless an owned one is held already,
// and answers what to restart the held one with.
std::optional<RestartRequest> park_and_describe(sidecar::SidecarManager& manager,
                                                std::string const& session_id) {
  // A held record whose owners were all released while a newer sidecar kept the session alive
  // is dead and unowned: it must not stand in for that newer sidecar once it dies too.
  if (auto held = manager.parked_sidecars.find(session_id);
      held != manager.parked_sidecars.end() && held->second.owners.empty())
    manager.parked_sidecars.erase(held);
  if (!manager.parked_sidecars.contains(session_id)) {
    auto live = manager.sidecars.find(session_id);
    if (live != manager.sidecars.end() && dead_and_owned(live->second)) {
      // The sidecar still has owners, so only the general channel hears of this removal.
      auto taken = manager.remove_sidecar(session_id);
      manager.parked_sidecars.emplace(session_id, std::move(*taken));
    }
  }
  auto held = manager.parked_sidecars.find(session_id);
  if (held == manager.parked_sidecars.end() || held->second.owners.empty()) return std::nullopt;
  auto const& sidecar = held->second;
  return RestartRequest{session_id, sidecar.agent_dir, *sidecar.owners.begin(), sidecar.runtime,
                        sidecar.runtime_source};
}

struct OwnerMove {
  uint16_t sidecar_port = 0;
  uint64_t generation = 0;
  bool has_background_owner = false;
};

// Under the registry lock: hands the held owners to the registered sidecar and drops the held
// one. Nothing when there is no held sidecar any more, or no registered one to take the owners
// (the held one is then kept for the next pass).
std::optional<OwnerMove> move_owners(sidecar::SidecarManager& manager, std::string const& session_id) {
  auto held = manager.parked_sidecars.extract(session_id);
  if (held.empty()) return std::nullopt;
  auto live = manager.sidecars.find(session_id);
  if (live == manager.sidecars.end()) {
    manager.parked_sidecars.insert(std::move(held));
    return std::nullopt;
  }
  OwnerMove move;
  move.has_background_owner =
      held.mapped().owners.contains(sidecar::SidecarOwner::background_completion(session_id));
  // Added, not assigned: a sidecar that the restart reused (started by an ensure while the
  // dead one was held) may carry owners of its own, and dropping them would lose their
  // releases.
  live->second.owners.insert(held.mapped().owners.begin(), held.mapped().owners.end());
  move.sidecar_port = live->second.port;
  move.generation = manager.generation_for(session_id).value_or(0);
  return move;
  // `held` goes here, which terminates what is left of the dead process group.
}

void emit(sidecar::SidecarHost& host, std::string_view event, boost::json::object payload) {
  (void)host.emit(event, boost::json::serialize(payload));
}

boost::asio::awaitable<void> handle_session(Dependencies const& deps, std::string session_id,
                                            AttemptCounts& attempts) {
  if (attempts[session_id] >= kMaxRestartAttempts) co_return;
  auto acquiring = deps.state->session_lifecycle_locks().acquire(std::vector<std::string>{session_id});
  session_sidecar::keyed_lifecycle::KeyedLifecycleGuard held_lock = co_await std::move(acquiring);
  // Shared with the restart job, so the lock outlives a restart that goes on after this task
  // was cancelled.
  auto guard = std::make_shared<session_sidecar::keyed_lifecycle::KeyedLifecycleGuard>(std::move(held_lock));

  std::optional<RestartRequest> request;
  {
    std::lock_guard lock(deps.sidecars->registry()->mutex);
    request = park_and_describe(deps.sidecars->registry()->manager, session_id);
  }
  if (!request) {
    attempts.erase(session_id);
    co_return;
  }

  std::optional<std::expected<uint16_t, std::string>> outcome;
  std::string worker_error;
  try {
    auto work = deps.sidecars->runtime().spawn_blocking(
        [restart = deps.restart, request = *request, guard] { return restart(request); });
    outcome = co_await std::move(work);
  } catch (boost::system::system_error const& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
    worker_error = error.what();
  } catch (std::exception const& error) {
    worker_error = error.what();
  } catch (...) {
    worker_error = "unknown failure";
  }
  if (!outcome) {
    ++attempts[session_id];
    log(LogLevel::error,
        fmt::format("[sidecar] spawn_blocking failed for session {}: {}", session_id, worker_error));
    co_return;
  }
  if (!*outcome) {
    ++attempts[session_id];
    log(LogLevel::error, fmt::format("[sidecar] Failed to auto-restart session {}: {}", session_id,
                                     outcome->error()));
    co_return;
  }
  uint16_t const port = **outcome;

  std::optional<OwnerMove> moved;
  {
    std::lock_guard lock(deps.sidecars->registry()->mutex);
    moved = move_owners(deps.sidecars->registry()->manager, session_id);
  }
  if (!moved) co_return;
  attempts.erase(session_id);
  log(LogLevel::info,
      fmt::format("[sidecar] Session {} auto-restarted on port {}", session_id, port));
  emit(deps.sidecars->host(), "session-sidecar:restarted", {{"sessionId", session_id}, {"port", port}});
  if (moved->has_background_owner && deps.restart_background_poll) {
    try {
      deps.restart_background_poll(session_id, moved->sidecar_port, moved->generation);
    } catch (std::exception const& error) {
      log(LogLevel::error,
          fmt::format("[sidecar] Failed to resume background completion of session {}: {}",
                      session_id, error.what()));
    }
  }
}

boost::asio::awaitable<void> run_pass(Dependencies const& deps, AttemptCounts& attempts) {
  if (deps.sidecars->update_gate().shutdown_in_progress()) {
    attempts.clear();
    co_return;
  }
  collect_dead_owned(*deps.sidecars->registry(), attempts);
  prune_attempts(*deps.sidecars->registry(), attempts);
  std::vector<std::string> session_ids;
  session_ids.reserve(attempts.size());
  for (auto const& [session_id, count] : attempts) session_ids.push_back(session_id);
  for (auto& session_id : session_ids) {
    if (deps.shutdown_requested()) co_return;
    co_await handle_session(deps, std::move(session_id), attempts);
  }
}

}  // namespace

SessionMonitorTimings SessionMonitorTimings::scaled(double scale) const {
  auto times = [scale](auto value) { return runtime::scaled(value, scale); };
  return {times(first_wait), times(pass_interval)};
}

boost::asio::awaitable<void> monitor_session_sidecars(Dependencies deps) {
  auto& clock = deps.sidecars->clock();
  auto const timings = deps.state->timings().monitor;
  co_await clock.sleep_for(timings.first_wait);
  log(LogLevel::info, "[sidecar] Session sidecar health monitor started");
  AttemptCounts attempts;
  for (;;) {
    co_await clock.sleep_for(timings.pass_interval);
    if (deps.shutdown_requested()) co_return;
    co_await run_pass(deps, attempts);
  }
}

boost::asio::awaitable<void> forward_terminal_events_to_renderer(
    Dependencies deps, runtime::BroadcastReceiver<sidecar::LifecycleNotice> receiver) {
  log(LogLevel::info, "[sidecar] Terminal-event forwarder started");
  for (;;) {
    if (deps.shutdown_requested()) co_return;
    auto receiving = receiver.recv();
    auto item = co_await std::move(receiving);
    if (item) {
      emit(deps.sidecars->host(), "session:sidecar-terminal",
           {{"sessionId", item->session_id}, {"generation", item->generation}});
      continue;
    }
    if (item.error().is_lagged()) {
      log(LogLevel::warn, fmt::format("[sidecar] Terminal-event forwarder lagged by {} — emitting "
                                      "reconcile",
                                      item.error().missed));
      boost::json::array live_ids;
      {
        std::lock_guard lock(deps.sidecars->registry()->mutex);
        for (auto const& [session_id, generation] : deps.sidecars->registry()->manager.live_sidecar_set())
          live_ids.emplace_back(session_id);
      }
      emit(deps.sidecars->host(), "session:sidecar-terminal-reconcile", {{"liveSessionIds", live_ids}});
      continue;
    }
    log(LogLevel::info, "[sidecar] Terminal-event forwarder channel closed");
    co_return;
  }
}

}  // namespace quillop::session_sidecar::session_monitor
