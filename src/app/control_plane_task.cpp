/*
 * Starts the management API on a background coroutine and then runs the start-up recoveries that
 * depend on it. ControlPlane::start stores the sidecar registry and spawns run, which calls bind,
 * settles the gate and awaits the recoveries in turn. BindGate holds back work from other threads
 * until the bind has been tried, whether or not it succeeded. Since stop may arrive during the
 * bind, the two agree through stopped_ and server_ under one mutex, so that a server is never left
 * running after exit.
 */
#include "app/control_plane_task.hpp"

#include "app/session_goal_wiring.hpp"
#include "app/sidecar_services.hpp"

#include "control_plane/identity.hpp"
#include "control_plane/routes.hpp"
#include "cron_task/init_recovery.hpp"
#include "cron_task/manager.hpp"
#include "log/logger.hpp"
#include "memory_auto_update/service.hpp"
#include "grok_auth/service.hpp"
#include "quillop_account/service.hpp"
#include "runtime/runtime.hpp"
#include "skills/system_skills.hpp"
#include "task_scheduler/controller.hpp"
#include "thought/thought_store.hpp"

#include <fmt/format.h>

#include <exception>

namespace quillop::app::control_plane_task {
namespace {

// The recovery's first stage: the shipped skills, installed before any task runs.
boost::asio::awaitable<std::expected<void, std::string>> sync_system_skills(framework::AppHandle app) {
  auto synced = skills::sync_system_skills_for_startup(std::move(app));
  auto result = co_await std::move(synced);
  if (!result) co_return std::unexpected(result.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace

void BindGate::when_settled(std::function<void()> work) {
  {
    // The check and the push share one lock with settle(), so work can't slip into the queue after
    // settle() has emptied it and wait there forever.
    std::lock_guard lock(mutex_);
    if (!settled_) {
      waiting_.push_back(std::move(work));
      return;
    }
  }
  // Runs outside the lock, so the work may itself call when_settled() without deadlocking.
  work();
}

void BindGate::settle() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    ready.swap(waiting_);
  }
  // The flag is already set at this point, so work handed in by another thread now runs at once
  // and may overtake queued items. Order holds only within the queue.
  for (auto& work : ready) work();
}

ControlPlane::ControlPlane(runtime::Clock& clock, control_plane::Timings const& timings,
                           net::ManagementEndpointCell& endpoint,
                           std::shared_ptr<task_store::TaskStore> tasks,
                           std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler)
    : clock_(clock),
      circuit_(clock, timings),
      endpoint_(endpoint),
      tasks_(std::move(tasks)),
      scheduler_(std::move(scheduler)) {}

void ControlPlane::start(framework::AppHandle const& app, sidecar::SidecarRegistryHandle registry) {
  // Must come before the spawn: the task may begin on another thread at once, and bind() reads
  // this state to build the router.
  control_plane::set_sidecar_state(std::move(registry));
  app.runtime().spawn(run(shared_from_this(), app));
}

void ControlPlane::stop() {
  std::unique_ptr<net::management_api::ManagementApi> server;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Taken out under the lock and stopped after it is released. A second call finds server_ empty
    // and does nothing.
    server = std::move(server_);
  }
  if (server) server->stop();
}

std::expected<std::uint16_t, std::string> ControlPlane::bind(framework::AppHandle const& app) {
  // The routes keep references to this object's circuit and clock and to the shared sidecar state.
  // The application is passed as a downgraded handle.
  auto router = control_plane::build_router(control_plane::ControlPlaneContext{
      .sidecars = control_plane::sidecar_state(),
      .launch_circuit = circuit_,
      .config = {.tasks = tasks_},
      .tasks = {.tasks = tasks_,
                .scheduler = scheduler_,
                .thoughts = thought::published_thought_store(),
                .sidecars = &control_plane::sidecar_state(),
                .app = app.downgrade(),
                .clock = &clock_},
      .cron = {.cron = app.try_state<cron_task::CronTaskManagerCell>(),
               .tasks = tasks_,
               .scheduler = scheduler_,
               .runtime = &app.runtime(),
               .app = app.downgrade(),
               .clock = &clock_},
      .inbox = control_plane::application_inbox_context(app),
      .goal_turns = control_plane::application_goal_turn_context(app),
      .goal_edits = control_plane::application_goal_edit_context(app),
      .relay_bearer = {.sidecars = &control_plane::sidecar_state(),
                       .account = app.try_state<quillop_account::QuillopAccountService>()},
      .grok_bearer = {.sidecars = &control_plane::sidecar_state(),
                      .grok = app.try_state<grok_auth::GrokAuthService>()}});
  if (!router) return std::unexpected(router.error());
  auto started = net::management_api::start_management_api(app.runtime(), std::move(*router));
  if (!started) return std::unexpected(started.error());
  auto server = std::move(*started);
  auto const port = server->port();
  // The port and token are published before the server is stored. If publishing fails, the server
  // is stopped here, because stop() cannot reach it yet.
  if (auto published = endpoint_.set(port, server->token()); !published) {
    server->stop();
    return std::unexpected(published.error());
  }
  std::lock_guard lock(mutex_);
  // When stop() ran during the bind it found no server to stop, so the new one is ended here. When
  // stop() comes later, it finds the server in server_. The shared mutex rules out any case
  // between the two.
  if (stopped_) {
    server->stop();
    return std::unexpected(std::string("the application is exiting"));
  }
  server_ = std::move(server);
  return port;
}

// The shared pointer and the handle are taken by value, so the coroutine's frame keeps both alive
// across every suspension.
boost::asio::awaitable<void> ControlPlane::run(std::shared_ptr<ControlPlane> self,
                                               framework::AppHandle app) {
  try {
    auto bound = self->bind(app);
    if (!bound) {
      log::unified_log(log::LogLevel::error,
                       fmt::format("[App] Failed to start management API: {}", bound.error()));
      // Waiters are released on failure too, or they would hang. The recoveries below are skipped,
      // as they need the port.
      self->gate_.settle();
      co_return;
    }
    log::unified_log(log::LogLevel::info,
                     fmt::format("[App] Management API started on port {}", *bound));
    self->gate_.settle();
    // The cron recovery's stages and then the session-goal start-up run here, in that order,
    // each awaited before the next. The scheduler's start-up is the recovery's third stage:
    // the sidecars its runs start need the port just published.
    auto task_center = app.try_state<cron_task::TaskCenterHandle>();
    auto cron_manager = app.try_state<cron_task::CronTaskManagerCell>();
    if (task_center && cron_manager) {
      auto recovered = cron_task::initialize_cron_manager(
          app, cron_task::RecoveryContext{
                   .runtime = app.runtime(),
                   .task_center = *task_center,
                   .manager = *cron_manager,
                   .sync_system_skills = &sync_system_skills,
                   .memory_auto_update = std::make_shared<memory_auto_update::RecoveryMemoryAutoUpdate>(
                       [app, &clock = self->clock_] { return memory_auto_update::configure_services_of(app, clock); }),
                   .timings = cron_task::Timings{}.scaled(
                       sidecar_services::timing_scale_from_environment())});
      co_await std::move(recovered);
    } else if (self->scheduler_) {
      auto initialized = self->scheduler_->initialize(app);
      co_await std::move(initialized);
    }
    auto goals = session_goal_wiring::initialize(app);
    co_await std::move(goals);
  } catch (std::exception const& error) {
    log::unified_log(log::LogLevel::error,
                     fmt::format("[App] control-plane task failed: {}", error.what()));
    // Needed when bind() throws before the gate was settled. If a recovery threw instead, the gate
    // is already settled and this does nothing.
    self->gate_.settle();
  }
  co_return;
}

}  // namespace quillop::app::control_plane_task
