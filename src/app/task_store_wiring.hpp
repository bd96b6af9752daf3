#pragma once

// The task store and the task scheduler in the application. The scheduler is created first,
// over the root's runtime and clock and the session state's lock registries; the store is
// then opened by the instance that won the single-instance rendezvous, with the scheduler as
// its neighbour (a status change away from "running" stops the task's run), and published
// as the process's one store. The setup step hands both to the areas below that ask about
// tasks (the cron surface's task-center link and the session protection).
//
// Thread-safety: main thread, during start-up.

#include <filesystem>
#include <memory>

#include "framework/app.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime
namespace quillop::session_sidecar {
class SessionState;
}
namespace quillop::sidecar {
class SidecarServices;
}
namespace quillop::task_store {
class TaskStore;
}
namespace quillop::task_scheduler {
class TaskSchedulerController;
}

namespace quillop::app::task_store_wiring {

// The process's one scheduler, published (the first published stays) and answered. Its waits
// are scaled by `timing_scale`; it finds the store once that is published, keeps the tasks'
// trigger states in their "trigger-state.json" and runs detectors through `sidecars`.
std::shared_ptr<task_scheduler::TaskSchedulerController> create_scheduler(
    runtime::Runtime& runtime, runtime::Clock& clock, session_sidecar::SessionState& session,
    std::shared_ptr<sidecar::SidecarServices> sidecars, double timing_scale);

// Opens the store (blocking: it loads and settles "tasks.jsonl") with `scheduler` as its
// neighbour, publishes it (the first published store stays) and makes the scheduler the
// answer to whether a run or a stored task holds a session. Answers the published store.
std::shared_ptr<task_store::TaskStore> open_and_publish(
    std::filesystem::path const& data_folder, runtime::Runtime& runtime, runtime::Clock& clock,
    session_sidecar::SessionState& session,
    std::shared_ptr<task_scheduler::TaskSchedulerController> const& scheduler);

// The setup step's part: the store, the scheduler, the cron surface's task-center handle
// with the link over both installed, and the cron manager's cell (the manager itself is made
// on first use, reading "cron_tasks.json" of the data folder), as managed state.
void setup(framework::AppHandle const& app, std::shared_ptr<task_store::TaskStore> const& store,
           std::shared_ptr<task_scheduler::TaskSchedulerController> const& scheduler,
           session_sidecar::SessionState& session);

}  // namespace quillop::app::task_store_wiring
