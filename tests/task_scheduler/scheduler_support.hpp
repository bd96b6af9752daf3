#pragma once

// The harness of the scheduler tests: a runtime, a manual clock, the two lock registries, a
// scratch data folder with a task store opened over it, the scheduler over them, and an
// application whose emitted events are recorded. Fixture tasks go into "tasks.jsonl" before
// the store opens.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "session_sidecar/session_context.hpp"
#include "sidecar/manager.hpp"
#include "support/command_harness.hpp"
#include "support/recording_clock.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/executions.hpp"
#include "task_scheduler/scripted_detector.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler::testing {

struct RecordedEvent {
  std::string name;
  boost::json::value payload;
};

// The events an application emitted, in order.
class EventRecorder {
 public:
  void add(std::string name, boost::json::value payload);
  std::vector<RecordedEvent> all() const;
  std::vector<RecordedEvent> named(std::string_view name) const;
  // Each event of that name as its payload's JSON text.
  std::vector<std::string> payload_texts(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

using test_support::RecordingClock;

// Trigger states a test sets: the scheduler's narrow view as set, with the back-off and a
// pending activation of the whole record (which checks read and write) showing through.
class TriggerScript final : public TriggerStates {
 public:
  void set_state(std::expected<TriggerRuntimeState, std::string> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  void set_record(task_trigger::TaskTriggerRuntimeState record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
  }
  task_trigger::TaskTriggerRuntimeState record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> read(
      std::string) override {
    std::lock_guard lock(mutex_);
    if (!state_) co_return state_;
    auto view = *state_;
    if (record_.backoff_until) view.backoff_until = record_.backoff_until;
    if (!view.pending_activation && record_.pending_activation) {
      auto const& pending = *record_.pending_activation;
      view.pending_activation = PendingActivation{.event_id = pending.event.id,
                                                  .invocation_cause = pending.invocation_cause,
                                                  .queue_id = pending.queue_id,
                                                  .payload = nullptr};
    }
    co_return view;
  }
  boost::asio::awaitable<std::expected<PendingActivation, std::string>> bind_pending(
      std::string, std::string id, std::string) override {
    co_return std::unexpected("pending Activation Event not found: " + id);
  }
  boost::asio::awaitable<std::expected<void, std::string>> settle_pending(std::string,
                                                                          std::string) override {
    co_return std::expected<void, std::string>();
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending(std::string) override {
    co_return std::expected<void, std::string>();
  }
  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  read_state(std::string) override {
    std::lock_guard lock(mutex_);
    if (!state_) co_return std::unexpected(state_.error());
    co_return record_;
  }
  boost::asio::awaitable<std::expected<void, std::string>> write_state(
      std::string, task_trigger::TaskTriggerRuntimeState state) override {
    std::lock_guard lock(mutex_);
    record_ = std::move(state);
    co_return std::expected<void, std::string>();
  }

 private:
  mutable std::mutex mutex_;
  std::expected<TriggerRuntimeState, std::string> state_ = TriggerRuntimeState{};
  task_trigger::TaskTriggerRuntimeState record_;
};

// A running recurring task on a 60-minute interval that never ran (due two seconds after each
// evaluation), with the fields the store requires.
task_center::Task running_task(std::string id);
// The same task decided by a detector program.
task_center::Task with_command_detector(task_center::Task task);

class SchedulerHarness {
 public:
  SchedulerHarness();
  ~SchedulerHarness();
  SchedulerHarness(SchedulerHarness const&) = delete;
  SchedulerHarness& operator=(SchedulerHarness const&) = delete;

  std::filesystem::path const& data_folder() const { return scratch_.path(); }
  // Fixture tasks, before `open_store`.
  void write_tasks(std::vector<task_center::Task> const& tasks) const;
  // Opens the store over the data folder and lets the scheduler see it.
  task_store::TaskStore& open_store();
  std::shared_ptr<task_store::TaskStore> const& store() const { return store_; }
  // The store's view of one task.
  std::optional<task_center::Task> get(std::string const& id);

  // The trigger states the scheduler is built with (before its first use); default: idle.
  void set_triggers(std::shared_ptr<TriggerStates> triggers) { triggers_ = std::move(triggers); }
  // The detector the scheduler's checks run (quiet unless scripted otherwise).
  ScriptedDetector& detector() { return *detector_; }
  SchedulerContext context();
  // The scheduler over `context()`, made on first use.
  TaskSchedulerController& controller();
  CoreRef core();

  framework::AppHandle app() const { return commands_->app(); }
  // Puts the application handle into the scheduler's slot, as start-up does.
  void store_app_handle();
  EventRecorder& events() { return *events_; }

  runtime::Runtime& runtime() { return *runtime_; }
  runtime::ManualClock& clock() { return clock_; }
  // The scheduler's clock: the manual one, recording its sleeps.
  RecordingClock& recording_clock() { return recording_clock_; }
  // Waits until `count` sleeps have been asked for and `sleepers` coroutines sleep, then
  // answers the sleeps (empty when that never happens in the patience a fault would need).
  std::vector<std::chrono::milliseconds> wait_for_sleeps(std::size_t count,
                                                         std::size_t sleepers = 1);
  std::chrono::milliseconds now_ms() const { return clock_.system_now(); }
  LifecycleRegistry& task_control() { return task_control_; }
  LifecycleRegistry& session_lifecycle() { return session_lifecycle_; }

  // Runs `task` on the runtime to its end and returns its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // Waits (in real time, only as long as a fault would need) until `count` coroutines sleep on
  // the manual clock.
  bool wait_for_sleepers(std::size_t count);

 private:
  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  RecordingClock recording_clock_{clock_};
  std::unique_ptr<runtime::Runtime> runtime_;
  LifecycleRegistry task_control_;
  LifecycleRegistry session_lifecycle_;
  std::unique_ptr<test_support::CommandHarness> commands_;
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  std::shared_ptr<task_store::TaskStore> store_;
  std::shared_ptr<TriggerStates> triggers_;
  std::shared_ptr<ScriptedDetector> detector_ = std::make_shared<ScriptedDetector>(clock_);
  std::shared_ptr<TaskSchedulerController> controller_;
};

// Real session sidecars (the fake sidecar script) on real time with every wait shrunk, for the
// tests whose turns and stops reach a sidecar; the sessions' context is what the application
// would manage.
struct LiveSidecars {
  explicit LiveSidecars(runtime::Runtime& runtime);
  // Stops every sidecar it started.
  ~LiveSidecars();
  LiveSidecars(LiveSidecars const&) = delete;
  LiveSidecars& operator=(LiveSidecars const&) = delete;

  // Whether the session's sidecar counts the task among its owners.
  bool task_owns(std::string const& session_id, std::string const& task_id) const;

  test_support::SidecarSweep sweep;
  test_support::FakeResources resources;
  std::shared_ptr<test_support::TestHost> host;
  sidecar::SidecarRegistryHandle registry;
  net::HttpClient http;
  std::shared_ptr<session_sidecar::SessionContext> sessions;
};

}  // namespace quillop::task_scheduler::testing
