/*
 * Builds the surroundings the scheduler tests run in and takes them down again. The constructor
 * starts a runtime and a command harness and routes emitted application events into a recorder. A
 * test then writes its fixture tasks, opens the store over them and asks for the controller, which
 * is created on first use from the harness's context. Store and scheduler share the lock
 * registries and one manual clock, so a test moves time by hand while the wait helpers poll in
 * real time for the coroutines to fall asleep. Live sidecars are a separate piece with real,
 * shortened waits.
 */
#include "task_scheduler/scheduler_support.hpp"

#include <algorithm>

#include <boost/json/serialize.hpp>

#include "framework/events.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::task_scheduler::testing {

void EventRecorder::add(std::string name, boost::json::value payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::move(name), std::move(payload)});
}

// Hands out a copy made under the lock, so a test can walk it while runtime threads go on adding
// events.
std::vector<RecordedEvent> EventRecorder::all() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (auto const& event : events_)
    if (event.name == name) out.push_back(event);
  return out;
}

// Takes no lock itself: `named` does, and the mutex is not recursive, so locking here as well
// would deadlock.
std::vector<std::string> EventRecorder::payload_texts(std::string_view name) const {
  std::vector<std::string> out;
  for (auto const& event : named(name)) out.push_back(boost::json::serialize(event.payload));
  return out;
}

void EventRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

task_center::Task with_command_detector(task_center::Task task) {
  task_center::CommandDetector detector;
  detector.command.executable = "/bin/true";
  task.trigger = task_center::TaskTrigger{.source = task_center::TaskTriggerSource::time,
                                          .detector = detector};
  return task;
}

task_center::Task running_task(std::string id) {
  task_center::Task task;
  // Must stay ahead of the move below, which leaves `id` unspecified.
  task.name = "Task " + id;
  task.id = std::move(id);
  task.workspace_id = "ws-1";
  task.workspace_path = "/work/ws-1";
  task.created_at = 1'000;
  task.updated_at = 1'000;
  task.status = task_center::TaskStatus::running;
  // Not "once": the store blocks a running one at load.
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  return task;
}

SchedulerHarness::SchedulerHarness()
    : runtime_(std::make_unique<runtime::Runtime>(
          runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "tsched"})),
      commands_(std::make_unique<test_support::CommandHarness>(*runtime_)) {
  // The sink holds its own share of the recorder instead of `this`, so the recorder lives as long
  // as the sink does.
  commands_->app().events().add_sink([events = events_](framework::EmittedEvent const& event) {
    events->add(event.name, event.payload);
  });
}

SchedulerHarness::~SchedulerHarness() {
  // The runtime goes first: its tasks hold the scheduler's core and the store.
  runtime_->stop();
  // From here on, users go before what they use: the command harness was built on a reference to
  // the runtime, so the runtime object goes last.
  controller_.reset();
  store_.reset();
  commands_.reset();
  runtime_.reset();
}

void SchedulerHarness::write_tasks(std::vector<task_center::Task> const& tasks) const {
  std::string text;
  for (auto const& task : tasks) text += task.to_json_text() + "\n";
  test_support::write_file(data_folder() / "tasks.jsonl", text);
}

task_store::TaskStore& SchedulerHarness::open_store() {
  // Drops the harness's hold on the earlier store before another is opened over the same folder.
  store_.reset();
  auto neighbours = std::make_shared<task_store::IdleNeighbours>(
      [] { return std::shared_ptr<log::EventSink>(); });
  store_ = task_store::TaskStore::open(
      data_folder(), task_store::StoreContext{.runtime = runtime_.get(),
                                              .task_control = &task_control_,
                                              .session_lifecycle = &session_lifecycle_,
                                              .neighbours = std::move(neighbours),
                                              .clock = &clock_});
  return *store_;
}

// Needs `open_store` first, since the pointer is null until then.
std::optional<task_center::Task> SchedulerHarness::get(std::string const& id) {
  return run(store_->get(id));
}

SchedulerContext SchedulerHarness::context() {
  // The store is looked up at each call through `this`, so a reopened store is seen, but the
  // context must not outlive the harness. `triggers_` is copied now, so setting it after the
  // controller exists changes nothing there.
  return SchedulerContext{.runtime = runtime_.get(),
                          .clock = &recording_clock_,
                          .timings = {},
                          .task_control = &task_control_,
                          .session_lifecycle = &session_lifecycle_,
                          .store = [this] { return store_; },
                          .triggers = triggers_,
                          .run_detector = detector_->runner()};
}

TaskSchedulerController& SchedulerHarness::controller() {
  if (!controller_) controller_ = TaskSchedulerController::create(context());
  return *controller_;
}

CoreRef SchedulerHarness::core() {
  return controller().core();
}

void SchedulerHarness::store_app_handle() {
  run(core()->app_handle->store(app()));
}

std::vector<std::chrono::milliseconds> SchedulerHarness::wait_for_sleeps(std::size_t count,
                                                                         std::size_t sleepers) {
  // Both conditions matter: with count 3 and one sleeper, three sleeps must have been asked for
  // and exactly one coroutine be asleep now, ready for the clock to move.
  bool const reached = test_support::eventually([&] {
    return recording_clock_.sleeps().size() >= count && clock_.sleeper_count() == sleepers;
  });
  if (!reached) return {};
  return recording_clock_.sleeps();
}

bool SchedulerHarness::wait_for_sleepers(std::size_t count) {
  return test_support::eventually([&] { return clock_.sleeper_count() == count; });
}

LiveSidecars::LiveSidecars(runtime::Runtime& runtime)
    : host(std::make_shared<test_support::TestHost>(resources.dir())),
      registry(sidecar::create_sidecar_state()),
      http(runtime.io_context()),
      sessions(std::make_shared<session_sidecar::SessionContext>(
          std::make_shared<sidecar::SidecarServices>(runtime, http, runtime::system_clock(),
                                                     sidecar::Timings{}.scaled(0.05), host,
                                                     registry),
          std::make_shared<session_sidecar::SessionState>(
              session_sidecar::SessionTimings{}.scaled(0.05)))) {}

LiveSidecars::~LiveSidecars() {
  // The manager is used under the registry's mutex here as in `task_owns`, because the session
  // services share the same registry.
  std::lock_guard lock(registry->mutex);
  registry->manager.stop_all();
}

bool LiveSidecars::task_owns(std::string const& session_id, std::string const& task_id) const {
  std::lock_guard lock(registry->mutex);
  auto const owners = registry->manager.session_owners(session_id);
  return std::find(owners.begin(), owners.end(), sidecar::SidecarOwner::task(task_id)) !=
         owners.end();
}

}  // namespace quillop::task_scheduler::testing
