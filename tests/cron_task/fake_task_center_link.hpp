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

#include "cron_task/task_center_link.hpp"
#include "task_center/task_enums.hpp"

namespace quillop::cron_task::testing {

class FakeTaskCenterLink final : public TaskCenterLink {
 public:
  // Guarded by `mutex`: the manager may call from the blocking pool and the runtime.
  mutable std::mutex mutex;
  std::vector<task_center::Task> tasks;
  std::filesystem::path docs_root;  // task_docs_dir: docs_root / id
  std::map<std::string, std::expected<std::optional<time::Instant>, std::string>> next_due;
  std::map<task_center::TaskStatus, std::string> refused_moves;  // target status -> refusal
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  std::optional<std::string> run_error;
  std::optional<std::string> cancel_error;
  bool executing = false;
  std::vector<std::string> calls;
  std::vector<task_center::TaskListFilter> filters;
  std::vector<std::size_t> guard_sizes;  // of each call handed a guard

  boost::asio::awaitable<std::optional<task_center::Task>> get(std::string id) override {
    std::lock_guard lock(mutex);
    calls.push_back("get " + id);
    auto* task = find(id);
    co_return task == nullptr ? std::nullopt : std::optional<task_center::Task>(*task);
  }

  boost::asio::awaitable<std::vector<task_center::Task>> list(
      task_center::TaskListFilter filter) override {
    std::lock_guard lock(mutex);
    calls.push_back("list");
    filters.push_back(filter);
    std::vector<task_center::Task> out;
    for (auto const& task : tasks) {
      if (task.deleted && !filter.include_deleted.value_or(false)) continue;
      if (task.managed_kind && !filter.include_managed.value_or(false)) continue;
      out.push_back(task);
    }
    co_return out;
  }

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
    if (auto refused = refused_moves.find(status); refused != refused_moves.end()) {
      co_return std::unexpected(refused->second);
    }
    auto* task = find(id);
    if (task == nullptr) co_return std::unexpected("Task not found: " + id);
    if (task->deleted) co_return std::unexpected("task is deleted: " + id);
    task->status_history.push_back({.from = task->status,
                                    .to = status,
                                    .at = task->updated_at,
                                    .actor = actor,
                                    .message = message,
                                    .source = source});
    task->status = status;
    co_return *task;
  }

  std::expected<std::filesystem::path, std::string> task_docs_dir(
      std::string const& id) const override {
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

  task_center::Task const& task(std::string const& id) {
    std::lock_guard lock(mutex);
    return *find(id);
  }

 private:
  task_center::Task* find(std::string const& id) {
    auto found = std::ranges::find(tasks, id, &task_center::Task::id);
    return found == tasks.end() ? nullptr : &*found;
  }
};

}  // namespace quillop::cron_task::testing
