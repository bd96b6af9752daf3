#pragma once

// The scheduler's shared state and the single execution slot of every task.
//
// `SchedulerCore` is what the controller, its loops and its runs share: the context they were
// built with, the executions map (one `ActiveTaskExecution` per task that has a run or a
// detector check), the application-handle slot the scheduler's events go through, and the
// shutting-down flag. Loops and runs hold the core, never the controller's loop and wake-up
// maps.
//
// A claim registers a task's entry; exactly one claim of a task can hold it. The code that
// runs the claimed work holds an `ExecutionClaimGuard`: settling it removes the entry (unless
// a stop owns it: "stopping", "stop_failed"); dropping it unsettled marks the entry
// "stop_failed" from a detached task, so a worker that ended early never frees the slot
// silently. Every change matches the claim's execution id, so a late settle of an old claim
// never touches a newer one.
//
// Lock order: the task-control lock, then session lifecycle locks, then the store's lock,
// then the executions map's lock, which is innermost: nothing waits for another lock, sends
// anything or emits an event while holding it. The app-handle slot has its own lock, never
// taken inside the map's.
//
// Thread-safety: every function may be called from any task of the runtime.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "runtime/notify.hpp"
#include "runtime/rw_lock.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/task_enums.hpp"
#include "task_scheduler/timings.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_trigger/detector_protocol.hpp"
#include "task_trigger/detector_runner.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime
namespace quillop::task_store {
class TaskStore;
}

namespace quillop::task_scheduler {

using LifecycleGuard = session_sidecar::keyed_lifecycle::KeyedLifecycleGuard;
using SharedLifecycleGuard = session_sidecar::keyed_lifecycle::SharedLifecycleGuard;
using LifecycleRegistry = session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry;
using task_center::TaskExecutionState;

inline constexpr std::string_view kShuttingDown = "Task scheduler is shutting down";
inline constexpr std::string_view kStoreNotInitialized = "task store not initialized";
inline constexpr std::string_view kCanceledBeforeDispatch =
    "Task execution was canceled before Session dispatch";
inline constexpr std::string_view kWorkerEndedUnsettled =
    "Task execution worker ended before lifecycle settlement; stop it before rerunning";

// The process's published task store, or none while it is not set.
using StoreSource = std::function<std::shared_ptr<task_store::TaskStore>()>;

// The control handles of one running detector check. Copies share the three handles.
using DetectorExecutionLifecycle = task_trigger::DetectorExecutionLifecycle;

// How a check runs its detector: the trigger area's runner as the application wires it (or a
// script, in tests). Every problem comes back as a `DetectorRunFailure`.
using DetectorRunner = std::function<boost::asio::awaitable<task_trigger::DetectorRunResult>(
    task_trigger::DetectorRunRequest request,
    std::shared_ptr<std::atomic<bool> const> cancel_requested)>;

// What the scheduler is built with. Every pointer outlives the scheduler.
struct SchedulerContext {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;  // every wait, every due time and every stamp
  Timings timings{};
  LifecycleRegistry* task_control = nullptr;       // the task-control locks
  LifecycleRegistry* session_lifecycle = nullptr;  // the session lifecycle locks
  StoreSource store;                               // empty: never set
  std::shared_ptr<TriggerStates> triggers;         // none: the idle trigger states
  DetectorRunner run_detector;  // empty: every run fails as "detector_unavailable"
};

// The handle the scheduler's events go through; empty until start-up stores it.
class AppHandleSlot {
 public:
  boost::asio::awaitable<void> store(framework::AppHandle app);
  boost::asio::awaitable<std::optional<framework::AppHandle>> copy();
  // Emits through the handle held; nothing (silently) while the slot is empty or the emit
  // fails.
  boost::asio::awaitable<void> emit(std::string name, boost::json::value payload);

 private:
  runtime::RwLock lock_;
  std::optional<framework::AppHandle> app_;  // guarded by lock_
};

// A reserved session not born yet: its entry keeps a share of the session's lifecycle lock.
struct PendingSessionBirth {
  std::string session_id;
  SharedLifecycleGuard lifecycle_hold;
};

struct ActiveTaskExecution {
  std::string execution_id;
  TaskExecutionState state = TaskExecutionState::running;
  bool canceled = false;  // set once dispatch is no longer allowed; never cleared
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<PendingSessionBirth> pending_session_birth;
  std::optional<DetectorExecutionLifecycle> detector;
};

// The executions map behind its lock.
struct Executions {
  runtime::RwLock lock;
  std::unordered_map<std::string, ActiveTaskExecution> entries;  // guarded by lock
};

// What task lists and task replies show of a task's entry.
struct TaskExecutionProjection {
  TaskExecutionState state = TaskExecutionState::running;
  std::optional<std::string> error;
  friend bool operator==(TaskExecutionProjection const&, TaskExecutionProjection const&) = default;
};

struct SchedulerCore {
  explicit SchedulerCore(SchedulerContext context);

  SchedulerContext context;
  std::shared_ptr<Executions> executions = std::make_shared<Executions>();
  std::shared_ptr<AppHandleSlot> app_handle = std::make_shared<AppHandleSlot>();
  std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);

  runtime::Runtime& runtime() const { return *context.runtime; }
  runtime::Clock& clock() const { return *context.clock; }
  Timings const& timings() const { return context.timings; }
  std::shared_ptr<task_store::TaskStore> store() const {
    return context.store ? context.store() : nullptr;
  }
  TriggerStates& triggers() const { return *context.triggers; }
  // The context's runner; never fails otherwise than by a `DetectorRunFailure`.
  boost::asio::awaitable<task_trigger::DetectorRunResult> run_detector(
      task_trigger::DetectorRunRequest request,
      std::shared_ptr<std::atomic<bool> const> cancel_requested) const;
};
using CoreRef = std::shared_ptr<SchedulerCore const>;

// A fresh random version-4 UUID, lower-case with hyphens.
std::string new_execution_id();

// The task-control lock: waits for it / tries it (none when another holder has it).
boost::asio::awaitable<LifecycleGuard> acquire_task_control(SchedulerCore const& core,
                                                            std::string task_id);
boost::asio::awaitable<std::optional<LifecycleGuard>> try_acquire_task_control(
    SchedulerCore const& core, std::string task_id);

// Registers a "running" entry with a fresh execution id; refuses while shutting down (first),
// then a task that has any entry ("task " + id + " is already executing").
boost::asio::awaitable<std::expected<std::string, std::string>> claim_execution_if_open(
    SchedulerCore const& core, std::string task_id);
// The same for a detector check: state "checking", the lifecycle in `detector`.
boost::asio::awaitable<std::expected<std::string, std::string>> claim_detector_invocation(
    SchedulerCore const& core, std::string task_id, DetectorExecutionLifecycle lifecycle);

// Removes the entry if it carries `execution_id`, in any state. Emits nothing.
boost::asio::awaitable<void> release_execution(SchedulerCore const& core, std::string task_id,
                                               std::string execution_id);
// True exactly when the task's entry carries `execution_id` and is not canceled.
boost::asio::awaitable<bool> execution_is_authorized(SchedulerCore const& core, std::string task_id,
                                                     std::string execution_id);

// Records `session_id` as the run's current session, under the map's write lock, when the
// task's entry still carries `execution_id` and is not canceled; false otherwise.
boost::asio::awaitable<bool> record_execution_session(SchedulerCore const& core,
                                                      std::string task_id,
                                                      std::string execution_id,
                                                      std::string session_id);
// Queries (read lock only).
boost::asio::awaitable<bool> is_executing(SchedulerCore const& core, std::string task_id);
boost::asio::awaitable<std::optional<TaskExecutionProjection>> execution_projection(
    SchedulerCore const& core, std::string task_id);
boost::asio::awaitable<std::unordered_map<std::string, TaskExecutionProjection>> executing_snapshot(
    SchedulerCore const& core);

// "cron:execution-state-changed" {"error","state","taskId"} as the map stands now.
boost::asio::awaitable<void> emit_execution_state_event(SchedulerCore const& core,
                                                        std::string task_id);
// Any other scheduler event through the slot; dropped while it is empty.
boost::asio::awaitable<void> emit_cron_ui_event(SchedulerCore const& core, std::string name,
                                                boost::json::value payload);

// The holder's handle on a claim. Move-only.
class ExecutionClaimGuard {
 public:
  ExecutionClaimGuard(CoreRef core, std::string task_id, std::string execution_id);
  ExecutionClaimGuard(ExecutionClaimGuard&& other) noexcept;
  ExecutionClaimGuard& operator=(ExecutionClaimGuard&&) = delete;
  ExecutionClaimGuard(ExecutionClaimGuard const&) = delete;
  ExecutionClaimGuard& operator=(ExecutionClaimGuard const&) = delete;
  // Unsettled: spawns the cleanup (never waits).
  ~ExecutionClaimGuard();

  std::string const& task_id() const { return task_id_; }
  std::string const& execution_id() const { return execution_id_; }

  // Removes the entry unless a stop owns it, then emits the state event.
  boost::asio::awaitable<void> settle();
  // Hands the claim on untouched: no change, no event.
  void transfer();

 private:
  CoreRef core_;
  std::string task_id_;
  std::string execution_id_;
  bool settled_ = false;
};

}  // namespace quillop::task_scheduler
