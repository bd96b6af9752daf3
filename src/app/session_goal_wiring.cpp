/*
 * Builds the goal service over the root's runtime and clock and shares it between two steps. The
 * start step registers it with the application and spawns the construction of its manager. The
 * start-up coroutine later looks the service up by type instead of receiving it. The exit step
 * holds its own pointer and blocks until the service has shut down.
 */
#include "app/session_goal_wiring.hpp"

#include <cstdlib>
#include <string>

#include "app/managed.hpp"
#include "app/sidecar_services.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/service.hpp"
#include "session_goal/startup.hpp"
#include "session_goal/timings.hpp"
#include "session_goal/wake_lock.hpp"
#include "session_sidecar/session_context.hpp"
#include "sidecar/timings.hpp"

#include <fmt/format.h>

namespace quillop::app::session_goal_wiring {

double goal_timing_scale_from_environment() {
  // `getenv` needs a terminated string, which a `string_view` does not promise.
  char const* text = std::getenv(std::string(kGoalTimingScaleVariable).c_str());
  if (text == nullptr) return 1.0;
  return sidecar::parse_timing_scale(text).value_or(1.0);
}

std::shared_ptr<session_goal::SessionGoalService> create_service(
    Services& root, sidecar_services::SidecarServices const& sidecars) {
  return std::make_shared<session_goal::SessionGoalService>(session_goal::GoalManagerContext{
      .runtime = &root.runtime(),
      .clock = &root.clock(),
      .timings = session_goal::GoalTimings{}.scaled(goal_timing_scale_from_environment()),
      .store_path = {},
      .session_state = sidecar_services::session_context_of(sidecars).state,
      .notifier = nullptr,
      .wake_lock = std::make_shared<session_goal::SystemWakeLock>(root.runtime()),
  });
}

namespace {

// Taken by value so that the coroutine frame keeps the service alive while suspended. The result
// is dropped because the await serves only to get the manager built.
boost::asio::awaitable<void> build_early(
    std::shared_ptr<session_goal::SessionGoalService> service) {
  (void)co_await service->manager();
}

}  // namespace

ServiceStep start_step(std::shared_ptr<session_goal::SessionGoalService> service) {
  return {.name = "session goals",
          .start = [service](framework::AppHandle const& app) -> std::expected<void, std::string> {
            // `initialize` finds the service through this registration and does nothing without
            // it.
            manage_once(app, service);
            session_goal::install_goal_protection(service);
            app.runtime().spawn(build_early(service));
            return {};
          }};
}

ServiceStep exit_step(Services& root, std::shared_ptr<session_goal::SessionGoalService> service) {
  // With no start, `start_all` marks the step up on reaching it, so this stop runs at exit.
  return {.name = "session goal timers", .stop = [root = &root, service](ExitPath) {
            try {
              // An exception escaping here would leave the loop in `stop_all` and skip the stops
              // of all earlier steps.
              root->runtime().block_on(service->shut_down());
            } catch (std::exception const& error) {
              log::unified_log(log::LogLevel::error,
                               fmt::format("[Goal] Shutdown failed: {}", error.what()));
            }
          }};
}

boost::asio::awaitable<void> initialize(framework::AppHandle app) {
  auto service = app.try_state<session_goal::SessionGoalService>();
  auto sessions = app.try_state<session_sidecar::SessionContext>();
  if (!service || !sessions) co_return;
  auto start = session_goal::initialize_session_goal_manager(
      std::move(service), session_goal::GoalAppHandle{.app = app, .sessions = *sessions});
  co_await std::move(start);
}

}  // namespace quillop::app::session_goal_wiring
