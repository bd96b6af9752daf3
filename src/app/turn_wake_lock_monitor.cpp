/*
 * Keeps at most one sleep inhibition in step with whether any session sidecar has an active turn.
 * The loop owns the inhibition as an optional in its coroutine frame and lends it to each tick,
 * which fills or empties it. A tick that throws empties it too, except for an abort, which unwinds
 * the frame and so releases it. The setup step ties the loop to the application: its start spawns
 * the task and its stop aborts and joins it through a shared handle.
 */
#include "app/turn_wake_lock_monitor.hpp"

#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/background.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"

#include <exception>
#include <mutex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace quillop::app::turn_wake_lock {
namespace {

using log::LogLevel;

using Taken = std::expected<wake_lock::PlatformImpl, std::string>;

}  // namespace

// Returns copies so that the caller can ask over HTTP without holding the registry lock; a sidecar
// may therefore stop before its port is asked.
std::vector<std::uint16_t> healthy_session_ports(sidecar::SidecarRegistry& registry) {
  std::vector<std::uint16_t> ports;
  std::lock_guard lock(registry.mutex);
  for (auto const& [session_id, sidecar] : registry.manager.sidecars)
    if (sidecar.state == sidecar::SidecarState::healthy) ports.push_back(sidecar.port);
  return ports;
}

// Acts only on a change: active with a lock held, or idle with none, does nothing. With no healthy
// port no question is sent and the tick counts as idle.
boost::asio::awaitable<void> run_tick(Dependencies const& deps, std::optional<wake_lock::PlatformImpl>& held) {
  auto ports = healthy_session_ports(*deps.sidecars->registry());
  bool active = false;
  if (!ports.empty())
    active = co_await session_sidecar::background::has_active_turn(deps.sidecars->http(), std::move(ports),
                                                                   deps.timings.turn_question_timeout);
  if (active && !held) {
    // The lambda captures nothing, so it does not depend on this frame while it runs on the pool.
    auto work = deps.sidecars->runtime().spawn_blocking(
        [] { return wake_lock::PlatformImpl::acquire(std::string(kTurnReason)); });
    Taken taken = co_await std::move(work);
    if (!taken) {
      log::unified_log(LogLevel::warn, fmt::format("[wake-lock] turn wake-lock acquire failed: {} — continuing without protection",
                                                   taken.error()));
      co_return;
    }
    held.emplace(std::move(*taken));
    log::unified_log(LogLevel::debug, "[wake-lock] acquired — an AI turn is active");
  } else if (!active && held) {
    held.reset();
    log::unified_log(LogLevel::debug, "[wake-lock] released — no active AI turns");
  }
}

// `deps` is taken by value and lives in this frame next to `held`, which meets the lifetime that
// `run_tick` requires of its references.
boost::asio::awaitable<void> monitor_turn_wake_lock(Dependencies deps) {
  std::optional<wake_lock::PlatformImpl> held;
  auto& clock = deps.sidecars->clock();
  for (;;) {
    // The wait comes first, so the first check happens one interval after the spawn.
    co_await clock.sleep_for(deps.timings.turn_monitor_interval);
    // Asked after the wait, so a shutdown claimed during the sleep ends the task without another
    // round of questions.
    if (deps.shutdown_requested()) co_return;
    try {
      co_await run_tick(deps, held);
    } catch (boost::system::system_error const& failure) {
      // An abort of the task: the held inhibition goes with the frame.
      if (failure.code() == boost::asio::error::operation_aborted) throw;
      log::unified_log(LogLevel::warn, fmt::format("[wake-lock] turn check failed: {}", failure.what()));
      if (held) {
        held.reset();
        log::unified_log(LogLevel::debug, "[wake-lock] released — no active AI turns");
      }
    } catch (std::exception const& failure) {
      // A tick that failed counts as idle.
      log::unified_log(LogLevel::warn, fmt::format("[wake-lock] turn check failed: {}", failure.what()));
      if (held) {
        held.reset();
        log::unified_log(LogLevel::debug, "[wake-lock] released — no active AI turns");
      }
    }
  }
}

// The join handle exists only once the start has run, so both closures share a slot for it. They
// also refer to `root`, which must outlive the step and the task.
ServiceStep monitor_step(Services& root, std::shared_ptr<sidecar::SidecarServices> sidecars) {
  auto task = std::make_shared<runtime::JoinHandle<void>>();
  auto start = [&root, sidecars, task](framework::AppHandle const&) -> std::expected<void, std::string> {
    Dependencies deps{.sidecars = sidecars,
                      .timings = desktop::Timings::scaled_from_environment(),
                      .shutdown_requested = [root = &root] { return root->shutdown_claimed(); }};
    *task = root.runtime().spawn(monitor_turn_wake_lock(std::move(deps)));
    log::unified_log(LogLevel::info, "[App] Turn wake-lock monitor spawned");
    return {};
  };
  return {.name = "turn wake-lock monitor", .start = std::move(start), .stop = [&root, task](ExitPath) {
            // Waiting after the abort means the task's frame, with any held inhibition, is gone
            // before the stop returns. A join that throws is logged so that the exit can go on.
            task->abort();
            try {
              (void)root.runtime().block_on(task->join());
            } catch (std::exception const& failure) {
              log::unified_log(LogLevel::warn, fmt::format("[App] Turn wake-lock monitor ended badly: {}", failure.what()));
            }
          }};
}

}  // namespace quillop::app::turn_wake_lock
