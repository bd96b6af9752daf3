/*
 * Ties together a task scheduler and a task store that each need the other, by building them in
 * two stages. The scheduler comes first and is given a function that finds the store when called;
 * the store is then opened with a direct link to the scheduler. Both work with the same lock
 * registries of the session state, so each sees the locks the other takes. Registering them with
 * the application comes last and needs both to exist.
 */
#include "app/task_store_wiring.hpp"

#include "app/managed.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/task_center_link.hpp"
#include "identity/data_folder.hpp"
#include "session_sidecar/session_protection.hpp"
#include "session_sidecar/session_state.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/detector_trigger_states.hpp"
#include "task_scheduler/store_link.hpp"
#include "task_store/link.hpp"
#include "task_store/task_store.hpp"
#include "task_trigger/detector_runner.hpp"

namespace quillop::app::task_store_wiring {

std::shared_ptr<task_scheduler::TaskSchedulerController> create_scheduler(
    runtime::Runtime& runtime, runtime::Clock& clock, session_sidecar::SessionState& session,
    std::shared_ptr<sidecar::SidecarServices> sidecars, double timing_scale) {
  auto const timings = task_scheduler::Timings{}.scaled(timing_scale);
  // The closure holds its own share of the sidecar services and a copy of the already scaled
  // detector timings, so a detector run started later needs nothing from this call.
  task_scheduler::DetectorRunner run_detector =
      [sidecars = std::move(sidecars), detector = timings.detector](
          task_trigger::DetectorRunRequest request,
          std::shared_ptr<std::atomic<bool> const> cancel_requested) {
        return task_trigger::run_command_detector(
            task_trigger::DetectorRunnerContext{.sidecars = sidecars, .timings = detector},
            std::move(request), std::move(cancel_requested));
      };
  // The runtime, the clock and the two lock registries go in as plain addresses, so they must
  // outlive the scheduler. `.store` takes the address of the lookup function, not its result,
  // because no store is published at this point.
  task_scheduler::publish_task_scheduler(
      task_scheduler::TaskSchedulerController::create(task_scheduler::SchedulerContext{
          .runtime = &runtime,
          .clock = &clock,
          .timings = timings,
          .task_control = &session.task_control_lifecycles(),
          .session_lifecycle = &session.session_lifecycle_locks(),
          .store = &task_store::published_task_store,
          .triggers = task_scheduler::detector_trigger_states(&task_store::published_task_store),
          .run_detector = std::move(run_detector),
      }));
  // Not necessarily the one just created: after a second call this is still the first, so callers
  // never hold a scheduler the rest of the process does not use.
  return task_scheduler::published_task_scheduler();
}

std::shared_ptr<task_store::TaskStore> open_and_publish(
    std::filesystem::path const& data_folder, runtime::Runtime& runtime, runtime::Clock& clock,
    session_sidecar::SessionState& session,
    std::shared_ptr<task_scheduler::TaskSchedulerController> const& scheduler) {
  auto neighbours = std::make_shared<task_scheduler::SchedulerNeighbours>();
  // Attached before the open, so the store has its scheduler from its first task on.
  neighbours->attach(scheduler);
  auto opened = task_store::TaskStore::open(
      data_folder, task_store::StoreContext{.runtime = &runtime,
                                            .task_control = &session.task_control_lifecycles(),
                                            .session_lifecycle = &session.session_lifecycle_locks(),
                                            .neighbours = std::move(neighbours),
                                            .clock = &clock});
  task_store::publish_task_store(std::move(opened));
  // Bound to the `scheduler` passed in, the same one the store's neighbours hold, so pass what
  // `create_scheduler` answered.
  session_sidecar::session_protection::set_persistent_task_check(
      task_scheduler::persistent_task_check(scheduler));
  return task_store::published_task_store();
}

void setup(framework::AppHandle const& app, std::shared_ptr<task_store::TaskStore> const& store,
           std::shared_ptr<task_scheduler::TaskSchedulerController> const& scheduler,
           session_sidecar::SessionState& session) {
  manage_once(app, store);
  manage_once(app, scheduler);
  // Task notifications take the application's notification road from here on.
  if (auto idle = std::dynamic_pointer_cast<task_store::IdleNeighbours>(store->context().neighbours))
    idle->attach_app(app.downgrade());
  auto task_center = std::make_shared<cron_task::TaskCenterHandle>();
  // The link is installed before the cron manager's cell receives the handle, so the cell is never
  // given one without a link.
  task_center->install(
      task_scheduler::make_task_center_link(task_store::make_task_center_link(store), scheduler));
  // Managed state lives as long as the application, so the cell may keep the handle.
  auto legacy =
      identity::quillop_data_dir().value_or(std::filesystem::path(".")) / "cron_tasks.json";
  // With no data folder the path becomes "./cron_tasks.json", relative to the working directory.
  manage_once(
      app, std::make_shared<cron_task::CronTaskManagerCell>(
               app.runtime(), *task_center, session.task_control_lifecycles(), std::move(legacy)));
  // Must stay last, since `*task_center` is read just above. Moving the pointer passes on
  // ownership without relocating the handle, so the cell's view of it still holds.
  manage_once(app, std::move(task_center));
}

}  // namespace quillop::app::task_store_wiring
