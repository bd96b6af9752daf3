/*
 * Answers questions about stored tasks without changing them. Lookups hold the store's lock for
 * reading and return copies, so a result stays valid after the lock is released but may be out of
 * date by the time it is used.
 */
#include <algorithm>

#include "runtime/rw_lock.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/task_rules.hpp"
#include "task_store/task_store.hpp"
#include "text/case_mapping.hpp"

namespace quillop::task_store {

namespace {

bool is_system_managed(Task const& task) {
  // A task can have a managed kind and still be ordinary; the kind itself must be one that counts
  // as system managed.
  return task.managed_kind && is_system_managed_kind(*task.managed_kind);
}

// `wanted_lower` must already be in lower case, since only the task's own tags are folded here.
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
  // The id is copied into the call because the error text below still needs it.
  auto task = co_await get(id);
  if (!task) co_return std::unexpected(task_center::TaskOpError::not_found(id).to_text());
  if (is_system_managed(*task))
    co_return std::unexpected(std::string(
        "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces"));
  co_return std::move(*task);
}

boost::asio::awaitable<std::vector<Task>> TaskStore::list(task_center::TaskListFilter filter) {
  auto const wanted_tag =
      filter.tag ? std::optional<std::string>(text::to_lower(*filter.tag)) : std::nullopt;
  auto const listed = [&](Task const& task) {
    // An unset flag counts as false. This test comes before the one on `managed_kind`, so asking
    // for a system managed kind without `include_managed` lists nothing.
    if (!filter.include_managed.value_or(false) && is_system_managed(task)) return false;
    if (!filter.include_deleted.value_or(false) && task.deleted) return false;
    if (filter.workspace_id && task.workspace_id != *filter.workspace_id) return false;
    if (filter.status && !filter.status->matches(task.status)) return false;
    if (filter.managed_kind && task.managed_kind != filter.managed_kind) return false;
    return !wanted_tag || carries_tag(task, *wanted_tag);
  };
  auto guard = co_await lock_->read();
  // Chosen and ordered by reference, so that only the tasks listed are copied, once each:
  // sorting thousands of whole tasks moved each of them many times.
  std::vector<Task const*> chosen;
  chosen.reserve(tasks_.size());
  for (auto const& [id, task] : tasks_)
    if (listed(*task)) chosen.push_back(task.get());
  // Newest change first, and equal times keep the map's order: times 10, 30, 20 come out as 30,
  // 20, 10. The pointers lead into the live tasks, so the read guard must be held until the copies
  // below are made.
  std::ranges::stable_sort(chosen, std::ranges::greater{}, &Task::updated_at);
  std::vector<Task> out;
  out.reserve(chosen.size());
  for (auto const* task : chosen) out.push_back(*task);
  co_return out;
}

}  // namespace quillop::task_store
