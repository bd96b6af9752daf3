#pragma once

// The harness of the task-store tests: a scratch data folder, a runtime, a manual clock, the
// two lock registries, neighbours that record what the store asks of them, and the store
// opened over that folder. Fixture lines go into "tasks.jsonl" before the store opens; the
// file is read back as text or as tasks.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "support/scratch.hpp"
#include "task_center/task.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store::testing {

// What the store asked of its neighbours, and the answers a test chose for it.
class RecordingNeighbours final : public Neighbours {
 public:
  struct Event {
    std::string name;
    boost::json::value payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };

  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) override;
  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) override;
  boost::asio::awaitable<std::optional<task_center::TaskExecutionState>> execution_projection(
      std::string task_id) override;
  void show_notification(std::string title, std::string body) override;
  void emit_event(std::string_view name, boost::json::value const& payload) override;
  // Whether the application handle counts as stored (default: it does).
  bool has_app_handle() const override;
  void set_app_handle_present(bool present);

  // The answers. Unset: success, no execution.
  void set_stop_result(std::expected<void, std::string> result);
  void set_start_result(std::expected<void, std::string> result);
  void set_execution_projection(std::string const& task_id,
                                std::optional<task_center::TaskExecutionState> state);

  // What was asked, in order.
  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::vector<Notification> notifications() const;
  std::vector<std::string> stopped() const;
  std::vector<std::string> started() const;
  // Whether the task-control guard handed to the last stop/start held any lock.
  bool last_control_held() const;
  void clear();

 private:
  std::atomic<bool> app_handle_present_{true};
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<std::string> stopped_;
  std::vector<std::string> started_;
  bool last_control_held_ = false;
  std::expected<void, std::string> stop_result_;
  std::expected<void, std::string> start_result_;
  std::map<std::string, std::optional<task_center::TaskExecutionState>> projections_;
};

// A task that reads and writes: the nine required keys filled, the rest at their defaults.
task_center::Task make_task(std::string id, std::int64_t created_at = 1'000,
                            std::int64_t updated_at = 1'000);
// Its line in "tasks.jsonl" (without "\n").
std::string task_line(task_center::Task const& task);
// The lines of `tasks`, each ending in "\n".
std::string tasks_text(std::vector<task_center::Task> const& tasks);

// Writes `content` at `path`, making the folders on the way.
void put_file(std::filesystem::path const& path, std::string const& content);

// Each recorded event as "<name> <payload>", in order.
std::vector<std::string> event_texts(RecordingNeighbours const& neighbours);

// The idle neighbours without an application handle (notifications skipped, events
// dropped): a base for tests that record only the one thing they look at.
class QuietNeighbours : public IdleNeighbours {
 public:
  QuietNeighbours() : IdleNeighbours([] { return std::shared_ptr<log::EventSink>(); }) {}
};

// Makes a folder immutable for its lifetime: it can then be neither renamed nor emptied, even
// by root, which is how tests make a rename or a removal fail.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::filesystem::path path);
  ~ImmutableFolder();
  ImmutableFolder(ImmutableFolder const&) = delete;
  ImmutableFolder& operator=(ImmutableFolder const&) = delete;
  // False when the file system offers no such attribute.
  bool applied() const { return applied_; }

 private:
  bool set(bool on) const;

  std::filesystem::path path_;
  bool applied_ = false;
};

class StoreHarness {
 public:
  StoreHarness();
  ~StoreHarness();
  StoreHarness(StoreHarness const&) = delete;
  StoreHarness& operator=(StoreHarness const&) = delete;

  std::filesystem::path const& data_folder() const { return scratch_.path(); }
  std::filesystem::path tasks_path() const { return data_folder() / "tasks.jsonl"; }
  std::filesystem::path temporary_path() const { return data_folder() / "tasks.jsonl.tmp"; }

  // Fixture content of "tasks.jsonl", before `open`.
  void write_tasks_file(std::string const& content) const;
  void write_tasks(std::vector<task_center::Task> const& tasks) const;
  // The file as it is now ("" when it is missing) and its tasks line by line (blank lines
  // skipped; a line that does not read fails the test).
  std::string read_tasks_file() const;
  std::vector<task_center::Task> read_tasks() const;
  bool tasks_file_exists() const;
  // A task's "trigger-state.json" and a fixture of it: activation `event_id` pending.
  std::filesystem::path trigger_state_path(std::string const& id) const {
    return data_folder() / "tasks" / id / "trigger-state.json";
  }
  void put_pending_activation(std::string const& id, std::string const& event_id = "e1") const;
  // Whether the task's file holds a pending activation (none when the file is missing or
  // does not read).
  std::optional<bool> has_pending_activation(std::string const& id) const;

  // Opens the store over the data folder (again, replacing the previous one).
  TaskStore& open();
  TaskStore& store() const { return *store_; }
  std::shared_ptr<TaskStore> const& store_ptr() const { return store_; }
  StoreContext context();

  runtime::Runtime& runtime() { return *runtime_; }
  runtime::ManualClock& clock() { return clock_; }
  std::int64_t now() const { return clock_.system_now().count(); }
  LifecycleRegistry& task_control() { return task_control_; }
  LifecycleRegistry& session_lifecycle() { return session_lifecycle_; }
  RecordingNeighbours& neighbours() { return *neighbours_; }
  std::shared_ptr<RecordingNeighbours> const& neighbours_ptr() const { return neighbours_; }

  // Runs `task` on the runtime to its end and returns its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // The store's view of one task, read through `get`.
  std::optional<task_center::Task> get(std::string const& id);

 private:
  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  std::unique_ptr<runtime::Runtime> runtime_;
  LifecycleRegistry task_control_;
  LifecycleRegistry session_lifecycle_;
  std::shared_ptr<RecordingNeighbours> neighbours_ = std::make_shared<RecordingNeighbours>();
  std::shared_ptr<TaskStore> store_;
};

}  // namespace quillop::task_store::testing
