#pragma once

// The harness of the task board tests: a temporary home (the documents folder and the run
// records are found through HOME), a runtime, a manual clock, the two lock registries, the
// task store opened over the home's data folder, the scheduler beside it, and an application
// that manages both and records every event it is sent. Commands run through the one
// dispatcher, as the bridge calls them.
//
// The store's scheduler neighbour is left unattached: what the store itself would stop is
// not stopped, so a test sees only what the command asks of the scheduler.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/command.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/task_store.hpp"
#include "thought/thought.hpp"
#include "thought/thought_store.hpp"

namespace quillop::task_board::testing {

using LifecycleRegistry = session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry;

// The interface events the store sent, in order, as "<name> <payload>".
class EventLog {
 public:
  void add(std::string_view name, std::string_view payload);
  std::vector<std::string> all() const;
  std::vector<std::string> named(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Writes `content` at `path`, making the folders on the way.
void put_file(std::filesystem::path const& path, std::string const& content);

// A task the store reads back: todo, direct, made at 1,000 in workspace "ws-1".
task_center::Task board_task(std::string id);

class BoardHarness {
 public:
  BoardHarness();
  ~BoardHarness();
  BoardHarness(BoardHarness const&) = delete;
  BoardHarness& operator=(BoardHarness const&) = delete;

  std::filesystem::path const& home() const { return home_.path(); }
  std::filesystem::path data_folder() const { return home() / ".quillop"; }
  std::filesystem::path docs_folder(std::string const& id) const {
    return data_folder() / "tasks" / id;
  }
  std::filesystem::path tasks_path() const { return data_folder() / "tasks.jsonl"; }

  // Fixture tasks, before `open`.
  void write_tasks(std::vector<task_center::Task> const& tasks) const;
  std::string tasks_text() const;
  // A thought file of November 2023 listing `task_ids`, before `open`.
  void write_thought(std::string const& id, std::vector<std::string> task_ids) const;
  std::filesystem::path thought_file(std::string const& id) const {
    return data_folder() / "thoughts" / "2023-11" / (id + ".md");
  }
  // The thought as the store lists it now.
  std::optional<thought::Thought> listed_thought(std::string const& id);

  // Opens the stores and the scheduler and hands them to the application.
  void open();
  task_store::TaskStore& store() const { return *store_; }
  thought::ThoughtStore& thoughts() const { return *thoughts_; }
  task_scheduler::TaskSchedulerController& scheduler() const { return *scheduler_; }
  std::optional<task_center::Task> get(std::string const& id);

  // Calls the board's command `name` with `args` (a JSON object's text).
  framework::CommandResult call(std::string_view name, std::string_view args);
  // The same, answering the result's JSON text as the bridge writes it (members as held),
  // or "error: " and the error's text.
  std::string call_text(std::string_view name, std::string_view args);

  EventLog& events() { return *events_; }
  runtime::Runtime& runtime() { return *runtime_; }
  runtime::ManualClock& clock() { return clock_; }
  LifecycleRegistry& session_lifecycle() { return session_lifecycle_; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

 private:
  test_support::ScratchDir home_;
  test_support::ScopedVariable home_variable_;
  runtime::ManualClock clock_;
  std::unique_ptr<runtime::Runtime> runtime_;
  LifecycleRegistry task_control_;
  LifecycleRegistry session_lifecycle_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<test_support::CommandHarness> commands_;
  std::shared_ptr<task_store::TaskStore> store_;
  std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler_;
  std::shared_ptr<thought::ThoughtStore> thoughts_;
};

}  // namespace quillop::task_board::testing
