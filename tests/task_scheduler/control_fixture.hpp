/*
 * Builds a runtime, a command harness, a task store and a scheduler, and gives a test blocking and
 * background ways to drive them. The constructor starts the runtime and the event sink; `open`
 * then writes the tasks, opens the store and creates the scheduler. Store and scheduler share one
 * clock and one pair of lock registries. The store reaches the scheduler through the forwarding
 * neighbours, and trigger calls land in the scripted states unless the test supplies its own.
 * Worker threads and the test thread share the recorded calls, events and stop refusal, so mutexes
 * guard those.
 */
#pragma once

// The harness of the stop, run-now and pending-activation tests: a scheduler over a store
// opened on a scratch folder, a manual clock, scripted trigger states, and an application
// whose events and managed state the tests read. Tasks go into "tasks.jsonl" before `open`.

#include <chrono>
#include <expected>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/executions.hpp"
#include "task_scheduler/scripted_detector.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler::control_testing {

// Trigger states kept in memory, with the answers a test scripts and the calls made, in order.
class ScriptedTriggers final : public TriggerStates {
 public:
  // An error stored here is what `read` returns for the task, while binding, settling and
  // cancelling treat that task as having nothing pending.
  void set_state(std::string const& task_id,
                 std::expected<TriggerRuntimeState, std::string> state) {
    std::lock_guard lock(mutex_);
    states_.insert_or_assign(task_id, std::move(state));
  }
  // Unknown task, scripted error and state without an activation give the same empty answer. The
  // look is not recorded, so it does not disturb what `calls` returns.
  std::optional<PendingActivation> pending(std::string const& task_id) const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(task_id);
    if (found == states_.end() || !found->second) return std::nullopt;
    return found->second->pending_activation;
  }
  // Holds for every later settle, since nothing clears it. The call is still recorded and the
  // activation stays pending.
  void fail_settle(std::string text) {
    std::lock_guard lock(mutex_);
    settle_error_ = std::move(text);
  }
  void fail_bind(std::string text) {
    std::lock_guard lock(mutex_);
    bind_error_ = std::move(text);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> read(
      std::string task_id) override {
    // No coroutine here may suspend while it holds this guard: it could resume on another worker,
    // and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    calls_.push_back("read " + task_id);
    auto found = states_.find(task_id);
    // A task nobody scripted reads as a default state, not as an error, and no entry is made for
    // it.
    if (found == states_.end()) co_return TriggerRuntimeState{};
    co_return found->second;
  }
  boost::asio::awaitable<std::expected<PendingActivation, std::string>> bind_pending(
      std::string task_id, std::string event_id, std::string execution_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("bind " + task_id + " " + event_id + " " + execution_id);
    // The scripted failure comes ahead of the checks on the event, so it is returned even when
    // nothing is pending.
    if (bind_error_) co_return std::unexpected(*bind_error_);
    auto* pending = pending_locked(task_id);
    if (!pending || pending->event_id != event_id)
      co_return std::unexpected("pending Activation Event not found: " + event_id);
    // Binding is repeatable for the same execution. With "e1" bound to "x1", a second bind to "x1"
    // passes and returns the activation, while a bind to "x2" is refused and leaves "x1" in place.
    if (pending->queue_id && *pending->queue_id != execution_id)
      co_return std::unexpected("pending Activation Event is already bound to queueId " +
                                *pending->queue_id);
    pending->queue_id = execution_id;
    co_return *pending;
  }
  boost::asio::awaitable<std::expected<void, std::string>> settle_pending(
      std::string task_id, std::string event_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("settle " + task_id + " " + event_id);
    if (settle_error_) co_return std::unexpected(*settle_error_);
    // Settling an event that is not the pending one succeeds and changes nothing. The subscript
    // cannot add an entry, because `pending_locked` has just found one that holds a value.
    if (auto* pending = pending_locked(task_id); pending && pending->event_id == event_id)
      states_[task_id]->pending_activation.reset();
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending(
      std::string task_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("cancel " + task_id);
    // Unlike settling, this drops whatever is pending, without comparing an event id.
    if (pending_locked(task_id)) states_[task_id]->pending_activation.reset();
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  read_state(std::string task_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("read_state " + task_id);
    // The first read of a task creates a default record. These records are apart from `states_`,
    // so `write_state` does not alter what `read` or `pending` returns.
    co_return records_[task_id];
  }
  boost::asio::awaitable<std::expected<void, std::string>> write_state(
      std::string task_id, task_trigger::TaskTriggerRuntimeState state) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("write_state " + task_id);
    records_.insert_or_assign(task_id, std::move(state));
    co_return std::expected<void, std::string>{};
  }

 private:
  // The caller must already hold `mutex_`, which is not recursive, so locking again here would
  // deadlock. The pointer leads into `states_` and is good until that entry is replaced or the
  // lock is released.
  PendingActivation* pending_locked(std::string const& task_id) {
    auto found = states_.find(task_id);
    if (found == states_.end() || !found->second || !found->second->pending_activation)
      return nullptr;
    return &*found->second->pending_activation;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::expected<TriggerRuntimeState, std::string>> states_;
  std::map<std::string, task_trigger::TaskTriggerRuntimeState> records_;
  std::optional<std::string> settle_error_;
  std::optional<std::string> bind_error_;
  std::vector<std::string> calls_;
};

// A task that reads and writes, in `status`: recurring every hour, since the store blocks a
// "once" task it finds running when it opens.
inline task_center::Task control_task(std::string id, task_center::TaskStatus status) {
  task_center::Task task;
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  // The name is built before the next line moves `id` away; swapped, the name would be made from a
  // moved-from string.
  task.name = "Task " + id;
  task.id = std::move(id);
  task.workspace_id = "ws-1";
  task.workspace_path = "/work/ws-1";
  task.created_at = 1'000;
  task.updated_at = 1'000;
  task.status = status;
  return task;
}

// Replaces whatever trigger the task had. In this fixture the scheduler gets its detector runner
// from `detector_`, so the outcome of a check is scripted there.
inline task_center::Task with_command_detector(task_center::Task task) {
  task.trigger = task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = "/bin/true", .args = {}, .cwd = {}}, .timeout_ms = {}}};
  return task;
}

inline PendingActivation pending_activation(
    std::string event_id, std::optional<std::string> queue_id = {},
    DetectorInvocationCause cause = DetectorInvocationCause::scheduled) {
  PendingActivation activation;
  activation.event_id = std::move(event_id);
  activation.invocation_cause = cause;
  activation.queue_id = std::move(queue_id);
  // Reads the id from the activation because the parameter was moved from above. For "e1" the
  // payload is {"event":{"id":"e1"}}, so payload and `event_id` agree.
  activation.payload =
      boost::json::object{{"event", boost::json::object{{"id", activation.event_id}}}};
  return activation;
}

// The store's calls into the scheduler, once the scheduler exists.
class ForwardingNeighbours final : public task_store::IdleNeighbours {
 public:
  ForwardingNeighbours() : IdleNeighbours([] { return std::shared_ptr<log::EventSink>(); }) {}
  // Held weakly: the scheduler is given the store and the store is given this object, so an owning
  // pointer here could close a ring that keeps them alive.
  void attach(std::weak_ptr<TaskSchedulerController> scheduler) {
    scheduler_ = std::move(scheduler);
  }

  // Every later stop the store asks for is refused with `text` (the scheduler is not asked).
  void refuse_stops(std::string text) {
    std::lock_guard lock(mutex_);
    stop_refusal_ = std::move(text);
  }

  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) override {
    // `stop_refusal` hands back a copy, so its mutex is free again before this coroutine suspends
    // in the scheduler's stop.
    if (auto refusal = stop_refusal()) co_return std::unexpected(std::move(*refusal));
    // The local shared pointer keeps the scheduler alive across the wait below. Before `attach`,
    // or once the scheduler is gone, the stop succeeds with nothing done.
    auto scheduler = scheduler_.lock();
    if (!scheduler) co_return std::expected<void, std::string>{};
    co_return co_await scheduler->stop_with_control_held(std::move(task_id), control);
  }
  boost::asio::awaitable<std::optional<task_center::TaskExecutionState>> execution_projection(
      std::string task_id) override {
    auto scheduler = scheduler_.lock();
    if (!scheduler) co_return std::nullopt;
    auto projection = co_await scheduler->execution_projection(std::move(task_id));
    // No scheduler and no execution look the same to the store: an empty state.
    if (!projection) co_return std::nullopt;
    co_return projection->state;
  }

 private:
  std::optional<std::string> stop_refusal() const {
    std::lock_guard lock(mutex_);
    return stop_refusal_;
  }

  std::weak_ptr<TaskSchedulerController> scheduler_;  // set before the store is shared
  mutable std::mutex mutex_;
  std::optional<std::string> stop_refusal_;  // guarded by mutex_
};

// Made as a local in a test. The order is `use_triggers` if wanted, then `open`, then
// `give_app_handle` if the scheduler is to have the application. `store`, `scheduler` and `core`
// dereference pointers that are null until `open` has run.
class ControlFixture {
 public:
  ControlFixture()
      : runtime_(std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 3})) {
    harness_ = std::make_unique<test_support::CommandHarness>(*runtime_);
    // The sink captures `this` and may run on a worker thread, hence the lock. An entry is the
    // name, a space and the payload, such as "task:scheduler-ready {}".
    harness_->app().events().add_sink([this](framework::EmittedEvent const& event) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(event.name + " " + boost::json::serialize(event.payload));
    });
  }
  // Detached work (a recovery, a run-now worker) may still be using the store: the runtime
  // stops first.
  ~ControlFixture() {
    runtime_->stop(std::chrono::milliseconds(500));
    // The scheduler's slot holds the application, which may manage the scheduler.
    harness_->app().state().clear();
    // The scheduler goes before the store because the lambda that `open` gives it holds a second
    // reference to the store; in the other order, `store_.reset()` would not release it.
    scheduler_.reset();
    store_.reset();
    harness_.reset();
  }
  ControlFixture(ControlFixture const&) = delete;
  ControlFixture& operator=(ControlFixture const&) = delete;

  // Writes the tasks, opens the store over them and builds the scheduler on it.
  void open(std::vector<task_center::Task> const& tasks) {
    std::string text;
    for (auto const& task : tasks) text += task.to_json_text() + "\n";
    {
      // The inner scope closes the stream, which flushes the text to disk before the store reads
      // the file.
      std::ofstream out(scratch_.path() / "tasks.jsonl");
      out << text;
    }
    // The lock registries and the clock are the same objects the scheduler gets below. With
    // separate registries, a lock taken by the store would not hold off the scheduler.
    task_store::StoreContext context{.runtime = runtime_.get(),
                                     .task_control = &task_control_,
                                     .session_lifecycle = &session_lifecycle_,
                                     .neighbours = neighbours_,
                                     .clock = &clock_};
    store_ = task_store::TaskStore::open(scratch_.path(), context);
    // The lambda below captures this copy by value, so it does not depend on the fixture's member.
    auto store = store_;
    scheduler_ = TaskSchedulerController::create(
        SchedulerContext{.runtime = runtime_.get(),
                         .clock = &clock_,
                         .timings = {},
                         .task_control = &task_control_,
                         .session_lifecycle = &session_lifecycle_,
                         .store = [store] { return store; },
                         .triggers = own_triggers_ ? own_triggers_ : triggers_,
                         .run_detector = detector_->runner()});
    // Attached last, as the scheduler needs the store first. A stop requested while the store
    // opens therefore finds no scheduler and succeeds.
    neighbours_->attach(scheduler_);
  }
  // Trigger states of the test's own in place of the scripted ones, before `open`.
  void use_triggers(std::shared_ptr<TriggerStates> triggers) {
    // `open` makes the choice once, so a later call has no effect on a scheduler already built.
    // `triggers()` still returns the scripted states, which the scheduler then does not use.
    own_triggers_ = std::move(triggers);
  }
  // Puts the application handle into the scheduler's slot.
  void give_app_handle() { run(core()->app_handle->store(app())); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the calling thread until the task ends. A task that sleeps on the manual clock needs
    // `start` instead, so that the test thread is free to advance the time.
    return runtime_->block_on(std::move(task));
  }
  // Starts `task` on the runtime; the future holds its value.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes its inputs as parameters, which are moved into the
    // coroutine frame. Captures would live in the lambda object, which is gone when `start`
    // returns while the coroutine may still run.
    auto body = [](std::shared_ptr<std::promise<T>> promise,
                   boost::asio::awaitable<T> task) -> boost::asio::awaitable<void> {
      promise->set_value(co_await std::move(task));
    };
    runtime_->spawn(body(std::move(promise), std::move(task))).detach();
    return future;
  }
  // Waits (in real time, bounded) until something sleeps on the manual clock.
  bool wait_for_sleeper(std::size_t count = 1) {
    // Real time bounds the wait, because the manual clock stands still until a test advances it. A
    // false result means too few sleepers after 20 seconds, so callers should check it.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clock_.sleeper_count() < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Puts an entry into the executions map as a claim of the named kind would.
  void put_entry(std::string const& task_id, ActiveTaskExecution entry) {
    auto body = [](CoreRef core, std::string task_id,
                   ActiveTaskExecution entry) -> boost::asio::awaitable<void> {
      auto guard = co_await core->executions->lock.write();
      // Replaces an entry that is already there, whereas `claim_execution_if_open` refuses a task
      // that is executing.
      core->executions->entries.insert_or_assign(task_id, std::move(entry));
    };
    run(body(core(), task_id, std::move(entry)));
  }
  std::optional<ActiveTaskExecution> entry(std::string const& task_id) {
    auto body =
        [](CoreRef core,
           std::string task_id) -> boost::asio::awaitable<std::optional<ActiveTaskExecution>> {
      auto guard = co_await core->executions->lock.read();
      auto found = core->executions->entries.find(task_id);
      if (found == core->executions->entries.end()) co_return std::nullopt;
      // A copy taken under the read lock: later changes to the execution do not show in it, and
      // changing it does not touch the map.
      co_return found->second;
    };
    return run(body(core(), task_id));
  }
  void remove_entry(std::string const& task_id) {
    auto body = [](CoreRef core, std::string task_id) -> boost::asio::awaitable<void> {
      auto guard = co_await core->executions->lock.write();
      core->executions->entries.erase(task_id);
    };
    run(body(core(), task_id));
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  void clear_events() {
    // Detached work can still add events after this, so a test should let earlier work settle
    // before it clears.
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }

  framework::AppHandle app() const { return harness_->app(); }
  test_support::CommandHarness& harness() { return *harness_; }
  runtime::ManualClock& clock() { return clock_; }
  runtime::Runtime& runtime() { return *runtime_; }
  LifecycleRegistry& task_control() { return task_control_; }
  LifecycleRegistry& session_lifecycle() { return session_lifecycle_; }
  ScriptedTriggers& triggers() { return *triggers_; }
  ForwardingNeighbours& neighbours() { return *neighbours_; }
  testing::ScriptedDetector& detector() { return *detector_; }
  task_store::TaskStore& store() { return *store_; }
  std::shared_ptr<task_store::TaskStore> const& store_ptr() const { return store_; }
  TaskSchedulerController& scheduler() { return *scheduler_; }
  std::shared_ptr<TaskSchedulerController> const& scheduler_ptr() const { return scheduler_; }
  CoreRef const& core() const { return scheduler_->core(); }
  std::filesystem::path const& data_folder() const { return scratch_.path(); }

 private:
  test_support::ScratchDir scratch_;
  // Declared ahead of `detector_`, whose initializer uses it: members are built in the order of
  // declaration.
  runtime::ManualClock clock_;
  std::unique_ptr<runtime::Runtime> runtime_;
  LifecycleRegistry task_control_;
  LifecycleRegistry session_lifecycle_;
  std::shared_ptr<ScriptedTriggers> triggers_ = std::make_shared<ScriptedTriggers>();
  std::shared_ptr<TriggerStates> own_triggers_;
  std::shared_ptr<testing::ScriptedDetector> detector_ =
      std::make_shared<testing::ScriptedDetector>(clock_);
  std::shared_ptr<ForwardingNeighbours> neighbours_ = std::make_shared<ForwardingNeighbours>();
  std::unique_ptr<test_support::CommandHarness> harness_;
  std::shared_ptr<task_store::TaskStore> store_;
  std::shared_ptr<TaskSchedulerController> scheduler_;
  mutable std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// An entry as a run's claim registers it.
inline ActiveTaskExecution run_entry(std::string execution_id,
                                     std::optional<std::string> session_id = {}) {
  ActiveTaskExecution entry;
  entry.execution_id = std::move(execution_id);
  entry.session_id = std::move(session_id);
  return entry;
}
// An entry as a detector check's claim registers it.
inline ActiveTaskExecution check_entry(std::string execution_id,
                                       DetectorExecutionLifecycle const& detector) {
  ActiveTaskExecution entry;
  entry.execution_id = std::move(execution_id);
  // This state and the detector set a check apart from what `run_entry` builds, which leaves both
  // at their defaults. A check has no session id here.
  entry.state = TaskExecutionState::checking;
  entry.detector = detector;
  return entry;
}

}  // namespace quillop::task_scheduler::control_testing
