#include <algorithm>

#include "runtime/rw_lock.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/task_rules.hpp"
#include "task_store/task_store.hpp"
#include "text/case_mapping.hpp"

namespace quillop::task_store {

namespace {

bool is_system_managed(Task const& task) {
  return task.managed_kind && is_system_managed_kind(*task.managed_kind);
}

bool carries_tag(Task const& task, std::string const& wanted_lower) {
  return std::ranges::any_of(
      task.tags, [&](std::string const& tag) { return text::to_lower(tag) == wanted_lower; });
}

}  // namespace

boost::asio::awaitable<std::optional<Task>> TaskStore::get(std::string id) {
  auto guard = co_await lock_->read();
  auto found = tasks_.find(id);
  if (found == tasks_.end()) co_return std::nullopt;
  co_return *found->second;
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::get_ordinary(std::string id) {
  auto task = co_await get(id);
  if (!task) co_return std::unexpected(task_center::TaskOpError::not_found(id).to_text());
  if (is_system_managed(*task))
    co_return std::unexpected(std::string(
        "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces"));
  co_return std::move(*task);
}

boost::asio::awaitable<std::vector<Task>> TaskStore::list(task_center::TaskListFilter filter) {
  auto guard = co_await lock_->read();
  std::vector<Task> out;
  out.reserve(tasks_.size());
  for (auto const& [id, task] : tasks_) out.push_back(*task);
  std::erase_if(out, [&](Task const& task) {
    if (!filter.include_managed.value_or(false) && is_system_managed(task)) return true;
    if (!filter.include_deleted.value_or(false) && task.deleted) return true;
    if (filter.workspace_id && task.workspace_id != *filter.workspace_id) return true;
    if (filter.status && !filter.status->matches(task.status)) return true;
    return false;
  });
  if (filter.tag) {
    auto const wanted = text::to_lower(*filter.tag);
    std::erase_if(out, [&](Task const& task) { return !carries_tag(task, wanted); });
  }
  std::ranges::stable_sort(out, std::ranges::greater{}, &Task::updated_at);
  co_return out;
}

}  // namespace quillop::task_store
