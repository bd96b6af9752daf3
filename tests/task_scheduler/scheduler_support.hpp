#pragma once

// The harness of the scheduler tests: a runtime, a manual clock, the two lock registries, a
// scratch data folder with a task store opened over it, the scheduler over them, and an
// application whose emitted events are recorded. Fixture tasks go into "tasks.jsonl" before
// the store opens.

#include <cstdint>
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
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/executions.hpp"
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

// A running task of the "once" mode with the fields the store requires.
task_center::Task running_task(std::string id);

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
  std::unique_ptr<runtime::Runtime> runtime_;
  LifecycleRegistry task_control_;
  LifecycleRegistry session_lifecycle_;
  std::unique_ptr<test_support::CommandHarness> commands_;
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  std::shared_ptr<task_store::TaskStore> store_;
  std::shared_ptr<TaskSchedulerController> controller_;
};

}  // namespace quillop::task_scheduler::testing
