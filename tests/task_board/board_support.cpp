/*
 * Sets up the stores, the scheduler and the application for the board tests and takes them down in
 * a fixed order. Fixture files are written first; open() then builds the task store, the scheduler
 * that reaches that store, and the thought store, and registers all three with the application.
 * Commands and direct store calls therefore work on the same objects. They share one runtime and
 * one manual clock, and events sent to the sink end up in a mutex-guarded log that tests read
 * back.
 */
#include "task_board/board_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "log/logger.hpp"
#include "task_board/commands.hpp"
#include "task_scheduler/store_link.hpp"

namespace quillop::task_board::testing {

namespace {

// The store's road to the interface, into the harness's log.
class RecordingSink final : public log::EventSink {
 public:
  explicit RecordingSink(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    events_->add(event, payload);
    return {};
  }

 private:
  // Shared, so the log outlives the harness's own pointer for as long as something still holds the
  // sink.
  std::shared_ptr<EventLog> events_;
};

}  // namespace

void EventLog::add(std::string_view name, std::string_view payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::string(name) + " " + std::string(payload));
}

std::vector<std::string> EventLog::all() const {
  // The copy is made under the lock, so a caller can go through it while worker threads add more
  // events.
  std::lock_guard lock(mutex_);
  return events_;
}

// Filters a snapshot taken by all(). The space after the name makes it match whole: asking for
// "task:status" does not return "task:status-changed ..." entries.
std::vector<std::string> EventLog::named(std::string_view name) const {
  std::vector<std::string> out;
  for (auto const& event : all())
    if (event.starts_with(std::string(name) + " ")) out.push_back(event);
  return out;
}

void put_file(std::filesystem::path const& path, std::string const& content) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, content);
}

task_center::Task board_task(std::string id) {
  task_center::Task task;
  // Built before the id is moved into the task; afterwards `id` would no longer hold a dependable
  // value.
  task.name = "Task " + id;
  task.id = std::move(id);
  task.workspace_id = "ws-1";
  task.workspace_path = "/work/ws-1";
  task.created_at = 1'000;
  task.updated_at = 1'000;
  task.status_history.push_back(
      task_center::StatusTransition{.from = std::nullopt,
                                    .to = task_center::TaskStatus::todo,
                                    .at = 1'000,
                                    .actor = task_center::TransitionActor::user,
                                    .message = std::nullopt,
                                    .source = std::nullopt});
  return task;
}

// Members are initialised in the order the class declares them, so HOME already points into the
// scratch folder when the runtime and the command harness are made.
BoardHarness::BoardHarness()
    : home_variable_("HOME", home_.path().string()),
      runtime_(std::make_unique<runtime::Runtime>(
          runtime::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2, .name = "tboard"})),
      commands_(std::make_unique<test_support::CommandHarness>(*runtime_)) {
  std::filesystem::create_directories(data_folder());
}

BoardHarness::~BoardHarness() {
  // The runtime goes first: its tasks hold the scheduler's core and the store.
  runtime_->stop();
  // The scheduler and both stores were given a raw pointer to the runtime, so that object is
  // destroyed last, after everything that refers to it has been released.
  scheduler_.reset();
  store_.reset();
  thoughts_.reset();
  commands_.reset();
  runtime_.reset();
}

void BoardHarness::write_tasks(std::vector<task_center::Task> const& tasks) const {
  std::string text;
  for (auto const& task : tasks) text += task.to_json_text() + "\n";
  put_file(tasks_path(), text);
}

std::string BoardHarness::tasks_text() const {
  std::error_code error;
  if (!std::filesystem::exists(tasks_path(), error)) return {};
  return test_support::read_file(tasks_path());
}

void BoardHarness::open() {
  std::shared_ptr<log::EventSink> sink = std::make_shared<RecordingSink>(events_);
  auto neighbours = std::make_shared<task_scheduler::SchedulerNeighbours>([sink] { return sink; });
  store_ = task_store::TaskStore::open(
      data_folder(), task_store::StoreContext{.runtime = runtime_.get(),
                                              .task_control = &task_control_,
                                              .session_lifecycle = &session_lifecycle_,
                                              .neighbours = std::move(neighbours),
                                              .clock = &clock_});
  // The store callback holds a shared_ptr of its own, so the store lives at least as long as the
  // scheduler keeps that callback.
  scheduler_ = task_scheduler::TaskSchedulerController::create(
      task_scheduler::SchedulerContext{.runtime = runtime_.get(),
                                       .clock = &clock_,
                                       .timings = {},
                                       .task_control = &task_control_,
                                       .session_lifecycle = &session_lifecycle_,
                                       .store = [store = store_] { return store; },
                                       .triggers = nullptr,
                                       .run_detector = {}});
  thoughts_ = thought::ThoughtStore::open(
      data_folder() / "thoughts",
      thought::ThoughtStoreContext{.runtime = runtime_.get(), .clock = &clock_});
  commands_->app().manage(thoughts_);
  commands_->app().manage(store_);
  commands_->app().manage(scheduler_);
}

void BoardHarness::write_thought(std::string const& id, std::vector<std::string> task_ids) const {
  thought::Thought note;
  note.id = id;
  note.content = "Note " + id;
  // One second before the manual clock's starting time. It falls on 14 November 2023, which agrees
  // with the "2023-11" folder that thought_file() has built in.
  note.created_at = 1'700'000'000'000 - 1'000;
  note.updated_at = note.created_at;
  note.converted_task_ids = std::move(task_ids);
  put_file(thought_file(id), thought::serialize_thought(note));
}

std::optional<thought::Thought> BoardHarness::listed_thought(std::string const& id) {
  thought::ThoughtListFilter filter;
  // Covers archived thoughts too, so nullopt means the id is not listed at all.
  filter.archived = thought::ThoughtArchiveFilter::all;
  // The loop keeps the returned list alive until it ends, so the match can be moved out of it.
  for (auto& note : run(thoughts_->list(std::move(filter))))
    if (note.id == id) return std::move(note);
  return std::nullopt;
}

std::optional<task_center::Task> BoardHarness::get(std::string const& id) {
  return run(store_->get(id));
}

// boost::json::parse throws on text that is not JSON, so a mistyped literal in a test shows up as
// an exception and not as a command's error result.
framework::CommandResult BoardHarness::call(std::string_view name, std::string_view args) {
  auto const list = commands();
  return commands_->call(list, name, framework::Payload(boost::json::parse(args)));
}

std::string BoardHarness::call_text(std::string_view name, std::string_view args) {
  auto result = call(name, args);
  if (!result) return "error: " + test_support::error_text(result);
  return boost::json::serialize(*result);
}

}  // namespace quillop::task_board::testing
