#pragma once

// The setup step: runs once on the main thread before the main loop and brings up logging,
// the main window, the single-instance lock, the tray and the application menu, in a fixed
// order. Services of later subsystems start at their own place in that order.

#include "app/app_lock.hpp"
#include "app/run_events.hpp"
#include "app/services.hpp"
#include "app/sidecar_services.hpp"
#include "framework/app.hpp"

#include <expected>
#include <string>

namespace quillop::task_store {
class TaskStore;
}
namespace quillop::task_scheduler {
class TaskSchedulerController;
}

namespace quillop::app {

// What the setup step leaves for the services that start after it.
struct StartupRecord {
  app_lock::LockAcquireResult prior_lock = app_lock::LockAcquireResult::FreshLaunch;
};

// Appends the application's services to the root in their start order: the HTTP client
// (kept as managed state for the commands that talk to sidecars), logging, the task store
// and the task scheduler (as managed state, with the cron surface's link to them), crash
// retention, the session metadata watcher, the main window (required), app.lock, the sidecar
// services, the boot banner, the tray, the application menu (required), the session goals
// (their manager built on the blocking pool), the management API (the control-plane task;
// the main window's page load waits for its bind, and it starts the scheduler's loops and
// then the goals' timers and lifecycle listener after it), the terminal-event forwarder,
// search, the sidecar monitors, the workspace watchers (as managed state), the task
// scheduler's orderly end, and last the end of the goals' listener and timers. A quit thus
// ends the goals' timers, then the scheduler's runs, before the sidecars stop. `app.lock` and
// the clean-exit record are not steps' stops: the exit writes them once every writer has
// stopped (`app::run`).
// `sidecars` are the services built over the root's runtime; `tasks` the store opened over
// its session state; `scheduler` the one scheduler the store was opened with.
void append_application_steps(Services& root, std::shared_ptr<sidecar_services::SidecarServices> sidecars,
                              std::shared_ptr<task_store::TaskStore> tasks,
                              std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler);

// What the interface does first once its page has loaded: it asks for the global sidecar.
// Calls `cmd_start_global_sidecar` through the command table when that command exists. The
// headless backend has no page, so this stands in for it there.
void start_interface_stand_in(framework::AppHandle const& app);

// The interface's first call, `cmd_start_global_sidecar`, waits for the management API's bind
// to settle, so that a page that loads early never starts the global sidecar without the
// API's port and token. Runs `invocation` through the command table now or once the bind has
// been tried; returns false, leaving it untouched, when it is not that command or the gate is
// not in place yet. Main thread.
bool hold_until_bind_settles(framework::AppHandle const& app, framework::Invocation& invocation);

}  // namespace quillop::app
