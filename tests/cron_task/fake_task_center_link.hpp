/*
 * Lets tests drive the cron manager without a real store or scheduler. The coroutine methods share
 * one pattern: take the mutex, append a line to the call log, answer with a failure the test has
 * set, and otherwise read or change the task list. Since logging comes first, a refused call is in
 * the log too. A test fills the public fields beforehand and afterwards reads the log, the list
 * filters and the guard sizes in the order the calls ran.
 */
#pragma once

// An in-memory task center behind the cron manager's link: tasks in store order, each call
// written down, and failures chosen by the test.

#include <algorithm>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "cron_task/task_center_link.hpp"
#include "task_center/task_enums.hpp"

namespace quillop::cron_task::testing {

// Scheduling itself is not modelled: starting, stopping and cancelling are logged but leave the
// tasks as they are. The coroutines do not suspend while holding the lock, and a body runs when it
// is awaited, so the log shows the order of awaiting rather than of calling.
class FakeTaskCenterLink final : public TaskCenterLink {
 public:
  // Guarded by `mutex`: the manager may call from the blocking pool and the runtime.
  mutable std::mutex mutex;
  // New tasks go in at the front, so the newest comes first. An insertion can move every element,
  // so a pointer from find must not be used after add.
  std::vector<task_center::Task> tasks;
  std::filesystem::path docs_root;  // task_docs_dir: docs_root / id
  // Three answers are possible per task id: an instant, an empty optional, or an error text. An id
  // without an entry counts as having no next run.
  std::map<std::string, std::expected<std::optional<time::Instant>, std::string>> next_due;
  // Applies to each task and stays in force until the test erases the entry. Only status updates
  // consult it; running a task or creating a migrated one does not.
  std::map<task_center::TaskStatus, std::string> refused_moves;  // target status -> refusal
  // This and the error fields below share one rule: while a text is set, each call of the matching
  // method fails with it and changes no task; resetting the field restores normal answers.
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  std::optional<std::string> run_error;
  std::optional<std::string> cancel_error;
  std::optional<std::string> import_error;
  std::optional<std::string> edit_error;
  // One answer for all task ids, set by the test; starting or running a task does not change it.
  bool executing = false;
  std::vector<std::string> calls;
  std::vector<task_center::TaskListFilter> filters;
  // Shows whether the caller really held task control at the moment of the call. Calls without a
  // guard add nothing, so positions here do not line up with those in `calls`.
  std::vector<std::size_t> guard_sizes;  // of each call handed a guard

  boost::asio::awaitable<std::optional<task_center::Task>> get(std::string id) override {
    std::lock_guard lock(mutex);
    calls.push_back("get " + id);
    auto* task = find(id);
    // Hands out a copy, so the caller's value stays as it was when later calls change the list.
    // Deleted tasks are found as well.
    co_return task == nullptr ? std::nullopt : std::optional<task_center::Task>(*task);
  }

  boost::asio::awaitable<std::vector<task_center::Task>> list(
      task_center::TaskListFilter filter) override {
    std::lock_guard lock(mutex);
    calls.push_back("list");
    filters.push_back(filter);
    std::vector<task_center::Task> out;
    for (auto const& task : tasks) {
      // An unset flag counts as false. A task that is both deleted and managed appears only when
      // both flags are set. These two flags are all that is applied; the whole filter is recorded
      // for the test to inspect.
      if (task.deleted && !filter.include_deleted.value_or(false)) continue;
      if (task.managed_kind && !filter.include_managed.value_or(false)) continue;
      out.push_back(task);
    }
    co_return out;
  }

  // Accepts a move from any status to any other, so a test of illegal moves has to name the
  // refusal in `refused_moves`.
  boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  update_status_with_task_control_held(std::string id, task_center::TaskStatus status,
                                       task_center::TransitionActor actor,
                                       task_center::TransitionSource source,
                                       std::optional<std::string> message,
                                       TaskControlGuard const& guard) override {
    std::lock_guard lock(mutex);
    guard_sizes.push_back(guard.size());
    calls.push_back(fmt::format("update {} {} {} {} {}", id, task_center::spelling(status),
                                task_center::spelling(actor), task_center::spelling(source),
                                message.value_or("<none>")));
    // Comes before the lookup, so a refused target status gives the chosen text even for an id
    // that does not exist.
    if (auto refused = refused_moves.find(status); refused != refused_moves.end()) {
      co_return std::unexpected(refused->second);
    }
    auto* task = find(id);
    if (task == nullptr) co_return std::unexpected("Task not found: " + id);
    if (task->deleted) co_return std::unexpected("task is deleted: " + id);
    // Recorded before the status is overwritten, because `from` must be the old value. The time is
    // the task's updated_at, which is not advanced here, so successive moves can carry the same
    // time.
    task->status_history.push_back({.from = task->status,
                                    .to = status,
                                    .at = task->updated_at,
                                    .actor = actor,
                                    .message = message,
                                    .source = source});
    task->status = status;
    co_return *task;
  }

  boost::asio::awaitable<std::expected<task_center::Task, std::string>> create_direct(
      task_center::TaskCreateDirectInput input) override {
    std::lock_guard lock(mutex);
    calls.push_back("create " + input.name);
    // The number is the list's size before the insertion: with two tasks present the new one is
    // "new-2" and the following one "new-3". Removal only marks a task, so it does not make a
    // number come round again.
    co_return add(std::move(input), fmt::format("new-{}", tasks.size()),
                  task_center::TaskStatus::todo);
  }

  boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  create_system_managed_direct(task_center::TaskCreateDirectInput input) override {
    std::lock_guard lock(mutex);
    calls.push_back("create managed " + input.managed_kind.value_or(""));
    // Refuses whatever kind is asked for; the log line above is the only trace of the attempt.
    co_return std::unexpected(std::string("system managed task requires a supported managedKind"));
  }

  boost::asio::awaitable<std::expected<task_center::Task, std::string>> create_migrated_with_id(
      std::string id, task_center::TaskCreateDirectInput input, task_center::TaskStatus status,
      std::string message) override {
    std::lock_guard lock(mutex);
    calls.push_back(
        fmt::format("create migrated {} {} {}", id, task_center::spelling(status), message));
    // Makes a repeated migration harmless: an id that already has a migration entry and the same
    // workspace is returned as it stands, with the new status and message ignored. Anything else
    // under that id is a collision.
    if (auto* found = find(id)) {
      bool const migrated = std::ranges::any_of(found->status_history, [](auto const& change) {
        return change.source == task_center::TransitionSource::migration;
      });
      if (migrated && found->workspace_path == input.workspace_path) co_return *found;
      co_return std::unexpected("Legacy cron id " + id + " collides with an unrelated Task");
    }
    // add stores one copy and returns another, so the history entry made on the returned copy has
    // to be written back into the list below. The id is passed by copy because that write-back
    // looks it up again.
    auto created = add(std::move(input), id, status);
    created.status_history.push_back({.from = std::nullopt,
                                      .to = status,
                                      .at = 0,
                                      .actor = task_center::TransitionActor::system,
                                      .message = message,
                                      .source = task_center::TransitionSource::migration});
    *find(id) = created;
    co_return created;
  }

  boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  import_legacy_execution_state(std::string id, std::optional<std::int64_t> last_run_ms,
                                std::string session_id, std::uint32_t run_count) override {
    std::lock_guard lock(mutex);
    calls.push_back(fmt::format("import {} {} {} {}", id,
                                last_run_ms ? std::to_string(*last_run_ms) : "<none>", session_id,
                                run_count));
    if (import_error) co_return std::unexpected(*import_error);
    auto* task = find(id);
    if (task == nullptr) co_return std::unexpected("task not found: " + id);
    // Taking the larger count keeps a repeated or older import from lowering it: a task at 5 stays
    // at 5 when 3 is imported. The last run time and session only reach the log.
    task->execution_count = std::max(task->execution_count, run_count);
    co_return *task;
  }

  boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  update_with_task_control_held(task_center::TaskUpdateInput input,
                                TaskControlGuard const& guard) override {
    std::lock_guard lock(mutex);
    guard_sizes.push_back(guard.size());
    calls.push_back("edit " + input.id);
    if (edit_error) co_return std::unexpected(*edit_error);
    auto* task = find(input.id);
    if (task == nullptr) co_return std::unexpected("task not found: " + input.id);
    // The name is the only field applied; the others in the update have no effect on the stored
    // task.
    if (input.name) task->name = *input.name;
    co_return *task;
  }

  boost::asio::awaitable<std::expected<task_center::Task, std::string>> set_execution_session(
      std::string id, std::string session_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("bind " + id + " " + session_id);
    auto* task = find(id);
    if (task == nullptr) co_return std::unexpected("task not found: " + id);
    task->preselected_session_id = session_id;
    // The preselected session is replaced each time, while the list collects distinct ids: binding
    // s1, s2 and s1 again leaves s1 preselected and the list as s1, s2.
    if (std::ranges::find(task->session_ids, session_id) == task->session_ids.end())
      task->session_ids.push_back(session_id);
    co_return *task;
  }

  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string id) override {
    std::lock_guard lock(mutex);
    calls.push_back("remove " + id);
    auto* task = find(id);
    if (task == nullptr) co_return std::unexpected(std::string("not_found"));
    // The task stays in the list, merely marked: list hides it by default and status updates
    // refuse it, but get still returns it and a second removal succeeds.
    task->deleted = true;
    co_return std::expected<void, std::string>{};
  }

  std::expected<std::filesystem::path, std::string> task_docs_dir(
      std::string const& id) const override {
    // An empty root stands for a missing home folder. The path is only composed, no folder is
    // created, and the mutex is not taken, so set the root before the manager runs.
    if (docs_root.empty()) return std::unexpected(std::string("no home folder"));
    return docs_root / id;
  }

  std::expected<std::optional<time::Instant>, std::string> next_execution_at(
      task_center::Task const& task) const override {
    std::lock_guard lock(mutex);
    auto found = next_due.find(task.id);
    if (found == next_due.end()) return std::optional<time::Instant>{};
    return found->second;
  }

  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string id, TaskControlGuard const& guard) override {
    std::lock_guard lock(mutex);
    guard_sizes.push_back(guard.size());
    calls.push_back("start " + id);
    if (start_error) co_return std::unexpected(*start_error);
    co_return std::expected<void, std::string>{};
  }

  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string id, TaskControlGuard const& guard) override {
    std::lock_guard lock(mutex);
    guard_sizes.push_back(guard.size());
    calls.push_back("stop " + id);
    if (stop_error) co_return std::unexpected(*stop_error);
    co_return std::expected<void, std::string>{};
  }

  boost::asio::awaitable<bool> is_executing(std::string id) override {
    std::lock_guard lock(mutex);
    calls.push_back("is_executing " + id);
    co_return executing;
  }

  // As the scheduler ends its start-up.
  boost::asio::awaitable<void> initialize_scheduler(framework::AppHandle app) override {
    {
      // The inner scope releases the mutex before the event goes out. The mutex is not recursive,
      // so a listener that called back into this object during the emit would otherwise block.
      std::lock_guard lock(mutex);
      calls.push_back("initialize scheduler");
    }
    (void)app.emit("task:scheduler-ready", boost::json::object{});
    co_return;
  }

  boost::asio::awaitable<std::expected<task_center::Task, std::string>> run_task_by_id_with_control(
      std::string id, TaskControlGuard const& guard) override {
    std::lock_guard lock(mutex);
    guard_sizes.push_back(guard.size());
    calls.push_back("run " + id);
    if (run_error) co_return std::unexpected(*run_error);
    auto* task = find(id);
    if (task == nullptr) co_return std::unexpected("Task not found: " + id);
    if (task->status != task_center::TaskStatus::todo)
      co_return std::unexpected(std::string("task is not todo"));
    task->status = task_center::TaskStatus::running;
    co_return *task;
  }

  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending_activation(
      std::string id) override {
    std::lock_guard lock(mutex);
    calls.push_back("cancel " + id);
    if (cancel_error) co_return std::unexpected(*cancel_error);
    co_return std::expected<void, std::string>{};
  }

  // For a test's own checks. The id must exist, and the reference outlives the lock, so use it
  // once the manager is idle and before another task is added.
  task_center::Task const& task(std::string const& id) {
    std::lock_guard lock(mutex);
    return *find(id);
  }

 private:
  // Requires: `mutex` held.
  task_center::Task add(task_center::TaskCreateDirectInput input, std::string id,
                        task_center::TaskStatus status) {
    task_center::Task task;
    task.id = std::move(id);
    task.name = input.name;
    task.workspace_id = input.workspace_id;
    task.workspace_path = input.workspace_path;
    task.status = status;
    task.managed_kind = input.managed_kind;
    tasks.insert(tasks.begin(), task);
    return task;
  }

  // Requires the mutex, like add. Deleted tasks are matched too, so each caller decides what
  // deletion means for it.
  task_center::Task* find(std::string const& id) {
    auto found = std::ranges::find(tasks, id, &task_center::Task::id);
    return found == tasks.end() ? nullptr : &*found;
  }
};

}  // namespace quillop::cron_task::testing
