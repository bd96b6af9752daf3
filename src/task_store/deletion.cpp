// Soft deletion: the task is stopped, marked deleted in one write and loses its trigger
// state; the record and its documents stay.

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/try.hpp"
#include "log/logger.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

namespace {

// One time for the stamp, the history entry and the record's change; the move to "deleted"
// is this operation's alone, so it does not pass the table of legal moves.
void mark_deleted(task_center::Task& task, std::int64_t now) {
  task.status_history.push_back(
      task_center::StatusTransition{.from = task.status,
                                    .to = task_center::TaskStatus::deleted,
                                    .at = now,
                                    .actor = task_center::TransitionActor::user,
                                    .message = "deleted",
                                    .source = task_center::TransitionSource::ui});
  task.status = task_center::TaskStatus::deleted;
  task.deleted = true;
  task.deleted_at = now;
  task.updated_at = now;
}

}  // namespace

using task_center::TaskStatus;

boost::asio::awaitable<std::expected<void, std::string>> TaskStore::remove(std::string task_id) {
  // Named apart: g++ 12 cannot build a braced list inside an awaited expression.
  std::vector<std::string> control_key{task_id};
  auto control = co_await context_.task_control->acquire(std::move(control_key));
  QUILLOP_CO_TRY_VOID(ensure_writable());
  auto stored = co_await get(task_id);
  if (!stored) co_return std::unexpected(task_center::TaskOpError::not_found(task_id).to_text());

  // Stopped first, also when already deleted: a second deletion still ends a loop that
  // somehow survived the first.
  QUILLOP_CO_TRY_VOID(co_await context_.neighbours->stop_with_control_held(task_id, control));

  bool const written = !stored->deleted;
  if (written) {
    // Whether the task was still there under the lock: a failure after it was found is the
    // write's, and only that one re-arms a running task.
    bool found = false;
    std::int64_t const now = now_ms(*this);
    Change<Task> change = [&found, &task_id,
                           now](TaskMap& copy) -> std::expected<Task, std::string> {
      auto entry = copy.find(task_id);
      if (entry == copy.end())
        return std::unexpected(task_center::TaskOpError::not_found(task_id).to_text());
      found = true;
      Task task = *entry->second;
      mark_deleted(task, now);
      return put_task(copy, std::move(task));
    };
    auto committed = co_await commit<Task>(std::move(change));
    if (!committed) {
      if (found && stored->status == TaskStatus::running) {
        // The write failed, so the task is not deleted: a running task gets its schedule back.
        // What arming says is not this caller's concern; the write's error is.
        auto armed = co_await context_.neighbours->start_with_control_held(task_id, control);
        (void)armed;
      }
      co_return std::unexpected(std::move(committed).error());
    }
  }

  // The start-up clean-up removes what is left for every deleted task, so a failure here
  // does not undo the deletion.
  auto cleanup = context_.runtime->spawn_blocking(
      [this, task_id] { return remove_trigger_state_file(task_id); });
  if (auto removed = co_await std::move(cleanup); !removed) {
    log::unified_log(log::LogLevel::warn,
                     "[task] deleted Trigger state cleanup deferred to startup retry task=" +
                         task_id + ": " + removed.error());
  }
  if (written) log::unified_log(log::LogLevel::info, "[task] soft-deleted id=" + task_id);
  co_return std::expected<void, std::string>{};
}

}  // namespace quillop::task_store
