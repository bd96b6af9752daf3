/*
 * Keeps the map of tasks that are running or being checked and tells the interface when an entry
 * changes. A claim admits one entry per task under a fresh execution id, and the later steps
 * compare that id as well as the task id, so a worker with an outdated id cannot touch a newer
 * entry. The claim guard ends the entry when it is settled, or leaves it behind as a failed stop
 * when it is dropped unsettled. Events go out only after the map's lock is released, because
 * building one takes that lock again.
 */
#include "task_scheduler/executions.hpp"

#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "time/uuid.hpp"

namespace quillop::task_scheduler {

namespace {

std::string already_executing(std::string const& task_id) {
  return "task " + task_id + " is already executing";
}

// Registers `entry` under the map's write lock unless shutdown has begun or the task already
// has an entry of any kind; the shutdown refusal comes first.
boost::asio::awaitable<std::expected<std::string, std::string>> claim_entry(
    SchedulerCore const& core, std::string task_id, ActiveTaskExecution entry) {
  auto& executions = *core.executions;
  // One write lock covers the shutdown test, the duplicate test and the insertion. Two claims for
  // the same task therefore cannot both pass, and code that sets the shutdown flag and then takes
  // this lock finds every entry admitted before it.
  auto guard = co_await executions.lock.write();
  if (core.shutting_down->load(std::memory_order_acquire))
    co_return std::unexpected(std::string(kShuttingDown));
  if (executions.entries.contains(task_id)) co_return std::unexpected(already_executing(task_id));
  // Copied out before the entry is moved into the map.
  auto execution_id = entry.execution_id;
  executions.entries.emplace(std::move(task_id), std::move(entry));
  co_return execution_id;
}

TaskExecutionProjection project(ActiveTaskExecution const& entry) {
  return {entry.state, entry.error};
}

// The cleanup of a claim whose holder went away unsettled: the entry stays, visibly
// unresolved, so the task cannot run again before a stop confirms the old worker is gone.
boost::asio::awaitable<void> mark_unsettled(CoreRef core, std::string task_id,
                                            std::string execution_id) {
  {
    auto guard = co_await core->executions->lock.write();
    auto found = core->executions->entries.find(task_id);
    // The entry may have been released, or replaced by a newer claim, before this cleanup got to
    // run; then nothing is marked. The canceled flag makes execution_is_authorized and
    // record_execution_session refuse the old id from now on.
    if (found != core->executions->entries.end() && found->second.execution_id == execution_id) {
      found->second.canceled = true;
      found->second.state = TaskExecutionState::stop_failed;
      found->second.error = std::string(kWorkerEndedUnsettled);
    }
  }
  // Stands outside the block above because the event reads the map under its read lock, which
  // would wait forever on the write lock if this coroutine still held it.
  co_await emit_execution_state_event(*core, std::move(task_id));
}

}  // namespace

boost::asio::awaitable<void> AppHandleSlot::store(framework::AppHandle app) {
  auto guard = co_await lock_.write();
  app_ = std::move(app);
}

boost::asio::awaitable<std::optional<framework::AppHandle>> AppHandleSlot::copy() {
  auto guard = co_await lock_.read();
  co_return app_;
}

boost::asio::awaitable<void> AppHandleSlot::emit(std::string name, boost::json::value payload) {
  // The read lock is held through the emit, so a new handle is stored only once the sending is
  // over. Without a handle the event is dropped.
  auto guard = co_await lock_.read();
  // An interface that cannot take the event changes nothing about the work that sent it.
  if (app_) (void)app_->emit(std::move(name), payload);
}

SchedulerCore::SchedulerCore(SchedulerContext c) : context(std::move(c)) {
  // Replaces a null pointer once, so that later users of the context can call the trigger states
  // without testing for null.
  if (!context.triggers) context.triggers = idle_trigger_states();
}

boost::asio::awaitable<task_trigger::DetectorRunResult> SchedulerCore::run_detector(
    task_trigger::DetectorRunRequest request,
    std::shared_ptr<std::atomic<bool> const> cancel_requested) const {
  // A missing runner is answered as a coded detector failure, so callers handle it on the same
  // path as a run that failed.
  if (!context.run_detector)
    co_return std::unexpected(task_trigger::failure(
        "detector_unavailable", "Detector concurrency controller is unavailable", 0, std::nullopt,
        clock()));
  co_return co_await context.run_detector(std::move(request), std::move(cancel_requested));
}

std::string new_execution_id() {
  return time::Uuid::random_v4().to_string();
}

// Suspends until the task's lock is free; the lock is held as long as the returned guard lives.
boost::asio::awaitable<LifecycleGuard> acquire_task_control(SchedulerCore const& core,
                                                            std::string task_id) {
  std::vector<std::string> keys{std::move(task_id)};
  auto guard = co_await core.context.task_control->acquire(std::move(keys));
  co_return guard;
}

// Gives up instead of waiting when the task's lock is taken: the empty answer means busy, not an
// error.
boost::asio::awaitable<std::optional<LifecycleGuard>> try_acquire_task_control(
    SchedulerCore const& core, std::string task_id) {
  std::vector<std::string> keys{std::move(task_id)};
  auto locks = co_await core.context.task_control->locks_for(std::move(keys));
  std::vector<runtime::OwnedMutexGuard> holds;
  for (auto& lock : locks) {
    auto held = runtime::Mutex::try_lock_owned(lock);
    // Leaving here destroys the holds gathered so far, so a failed attempt keeps no lock.
    if (!held) co_return std::nullopt;
    holds.push_back(std::move(*held));
  }
  co_return LifecycleGuard(std::move(holds));
}

boost::asio::awaitable<std::expected<std::string, std::string>> claim_execution_if_open(
    SchedulerCore const& core, std::string task_id) {
  ActiveTaskExecution entry;
  entry.execution_id = new_execution_id();
  entry.state = TaskExecutionState::running;
  co_return co_await claim_entry(core, std::move(task_id), std::move(entry));
}

boost::asio::awaitable<std::expected<std::string, std::string>> claim_detector_invocation(
    SchedulerCore const& core, std::string task_id, DetectorExecutionLifecycle lifecycle) {
  ActiveTaskExecution entry;
  entry.execution_id = new_execution_id();
  entry.state = TaskExecutionState::checking;
  // The handles go in before the entry is published, so whoever finds a checking entry in the map
  // also finds the means to stop its detector.
  entry.detector = std::move(lifecycle);
  co_return co_await claim_entry(core, std::move(task_id), std::move(entry));
}

// Removes the entry whatever its state and sends no event, unlike the guard's settle. An entry
// with a different execution id is left alone.
boost::asio::awaitable<void> release_execution(SchedulerCore const& core, std::string task_id,
                                               std::string execution_id) {
  auto guard = co_await core.executions->lock.write();
  auto& entries = core.executions->entries;
  auto found = entries.find(task_id);
  if (found != entries.end() && found->second.execution_id == execution_id) entries.erase(found);
}

// The answer holds only for the moment of the lookup: a cancel can arrive as soon as the lock is
// released. The state is not considered, only the id and the canceled flag.
boost::asio::awaitable<bool> execution_is_authorized(SchedulerCore const& core, std::string task_id,
                                                     std::string execution_id) {
  auto guard = co_await core.executions->lock.read();
  auto const& entries = core.executions->entries;
  auto found = entries.find(task_id);
  co_return found != entries.end() && found->second.execution_id == execution_id &&
      !found->second.canceled;
}

boost::asio::awaitable<bool> record_execution_session(SchedulerCore const& core,
                                                      std::string task_id,
                                                      std::string execution_id,
                                                      std::string session_id) {
  // The authorization test is repeated under the write lock, so no cancel can slip in between the
  // test and the assignment. A false answer means the session was not recorded.
  auto guard = co_await core.executions->lock.write();
  auto found = core.executions->entries.find(task_id);
  if (found == core.executions->entries.end() || found->second.execution_id != execution_id ||
      found->second.canceled)
    co_return false;
  found->second.session_id = std::move(session_id);
  co_return true;
}

// Counts entries in any state, so a task left as stop_failed still answers true and cannot be
// claimed.
boost::asio::awaitable<bool> is_executing(SchedulerCore const& core, std::string task_id) {
  auto guard = co_await core.executions->lock.read();
  co_return core.executions->entries.contains(task_id);
}

boost::asio::awaitable<std::optional<TaskExecutionProjection>> execution_projection(
    SchedulerCore const& core, std::string task_id) {
  auto guard = co_await core.executions->lock.read();
  auto const& entries = core.executions->entries;
  auto found = entries.find(task_id);
  if (found == entries.end()) co_return std::nullopt;
  co_return project(found->second);
}

boost::asio::awaitable<std::unordered_map<std::string, TaskExecutionProjection>> executing_snapshot(
    SchedulerCore const& core) {
  std::unordered_map<std::string, TaskExecutionProjection> snapshot;
  // One lock spans the whole copy, so the snapshot shows all tasks at the same moment.
  auto guard = co_await core.executions->lock.read();
  snapshot.reserve(core.executions->entries.size());
  for (auto const& [task_id, entry] : core.executions->entries)
    snapshot.emplace(task_id, project(entry));
  co_return snapshot;
}

// Reports the entry as it is at sending time, not as it was when the change was made, so two quick
// changes may produce two equal events. For a task without an entry both "state" and "error" are
// null, which tells the interface that the execution is over.
boost::asio::awaitable<void> emit_execution_state_event(SchedulerCore const& core,
                                                        std::string task_id) {
  // Copied out first: the map's lock is never held while the slot's is taken.
  auto projection = co_await execution_projection(core, task_id);
  boost::json::object payload;
  if (projection && projection->error)
    payload["error"] = *projection->error;
  else
    payload["error"] = nullptr;
  if (projection)
    payload["state"] = std::string(task_center::spelling(projection->state));
  else
    payload["state"] = nullptr;
  payload["taskId"] = std::move(task_id);
  co_await core.app_handle->emit("cron:execution-state-changed", std::move(payload));
}

boost::asio::awaitable<void> emit_cron_ui_event(SchedulerCore const& core, std::string name,
                                                boost::json::value payload) {
  co_await core.app_handle->emit(std::move(name), std::move(payload));
}

ExecutionClaimGuard::ExecutionClaimGuard(CoreRef core, std::string task_id,
                                         std::string execution_id)
    : core_(std::move(core)),
      task_id_(std::move(task_id)),
      execution_id_(std::move(execution_id)) {}

// The source is marked settled, so its destructor does nothing and exactly one guard stays
// responsible for the claim.
ExecutionClaimGuard::ExecutionClaimGuard(ExecutionClaimGuard&& other) noexcept
    : core_(std::move(other.core_)),
      task_id_(std::move(other.task_id_)),
      execution_id_(std::move(other.execution_id_)),
      settled_(std::exchange(other.settled_, true)) {}

ExecutionClaimGuard::~ExecutionClaimGuard() {
  if (settled_ || !core_) return;
  // Its own task on the runtime: the holder may be a coroutine that is being cancelled, and
  // the cleanup must still happen after it is gone.
  try {
    core_->runtime()
        .spawn(mark_unsettled(core_, std::move(task_id_), std::move(execution_id_)))
        .detach();
  } catch (...) {
    // A runtime that refuses new work is shutting down; nothing is left to clean up for.
  }
}

boost::asio::awaitable<void> ExecutionClaimGuard::settle() {
  // A second call, or a call after transfer, does nothing and sends no event.
  if (settled_) co_return;
  {
    auto guard = co_await core_->executions->lock.write();
    auto& entries = core_->executions->entries;
    auto found = entries.find(task_id_);
    if (found != entries.end() && found->second.execution_id == execution_id_) {
      // For example, if a stop has set the entry to stopping when the run ends, the entry survives
      // and the event below reports "stopping"; a running or checking entry is erased and the
      // event carries a null state.
      auto const state = found->second.state;
      // A stop under way or an unconfirmed one owns the entry until it is resolved.
      if (state != TaskExecutionState::stopping && state != TaskExecutionState::stop_failed)
        entries.erase(found);
    }
  }
  // Set only after the map has been dealt with: if the coroutine is destroyed while waiting for
  // the lock, the guard still counts as unsettled and its destructor marks the entry. It is set
  // even when the entry was kept, so the destructor does not overwrite a stop under way.
  settled_ = true;
  co_await emit_execution_state_event(*core_, task_id_);
}

// Leaves the entry in the map and sends no event; the new holder of the execution id has to end
// it, or the task stays blocked for further claims.
void ExecutionClaimGuard::transfer() {
  settled_ = true;
}

}  // namespace quillop::task_scheduler
