/*
 * Works out what a scheduled task runs with and records that its schedule was checked. The prompt
 * path goes from a task id through the store's own lookup to a copy of the task, then to a
 * blocking job that turns the copy into text or an error. Recording a check instead holds the
 * store's write lock from the status test to the commit, so the status cannot change in between.
 */
#include "task_store/dispatch.hpp"

#include <variant>

#include "base/try.hpp"
#include "fs/file_io.hpp"
#include "runtime/runtime.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quillop::task_store {

using task_center::TaskDispatchOrigin;

task_center::TaskTrigger effective_trigger(Task const& task) {
  if (task.trigger) return *task.trigger;
  return task_center::TaskTrigger{.source = task_center::TaskTriggerSource::time,
                                  .detector = task_center::AlwaysDetector{}};
}

// Looking at the stored trigger alone is enough: the default that `effective_trigger` fills in
// carries the "always" detector, so a task without a trigger answers false either way.
bool has_command_detector(Task const& task) {
  return task.trigger &&
         std::holds_alternative<task_center::CommandDetector>(task.trigger->detector);
}

// The origin decides whether the disk is touched. An aligned task with id "a1" gives
// "/task-implement a1" at once, an attached one fails at once, and a direct one leaves the switch
// to have its document read.
std::expected<std::string, std::string> compose_dispatch_prompt(Task const& task) {
  switch (task.dispatch_origin) {
    case TaskDispatchOrigin::ai_aligned:
      return "/task-implement " + task.id;
    case TaskDispatchOrigin::attached_session:
      return std::unexpected("attached-session task " + task.id +
                             " is already bound to a live session and cannot be dispatched");
    case TaskDispatchOrigin::direct:
      break;
  }
  auto folder = task_docs_dir(task.id);
  if (!folder) return std::unexpected(folder.error());
  auto const path = *folder / "task.md";
  // Adds the task id and the full path to the reason, so that read and encoding failures can be
  // traced to one file.
  auto const read_error = [&](std::string reason) {
    return std::unexpected("Failed to read task.md for " + task.id + " (" + path.string() +
                           "): " + reason);
  };
  // Agents write the task's folder: a link or a pipe in the document's place is refused.
  auto content = quillop::fs::read_regular_file(path, quillop::fs::LastLink::refuse);
  if (!content) return read_error(quillop::fs::regular_file_error_text(content.error()));
  if (!text::is_valid_utf8(*content)) return read_error("stream did not hold valid UTF-8");
  auto const trimmed = text::trim(*content);
  // Tested after trimming, so a document holding nothing but white space is refused like an empty
  // one.
  if (trimmed.empty())
    return std::unexpected("task.md is empty for direct-dispatch task " + task.id);
  return "执行任务：" + std::string(trimmed);
}

boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>>
build_dispatch_prompt(std::shared_ptr<TaskStore> store, std::string task_id) {
  // There are two layers of result: an empty optional means there was no task to ask about, while
  // an error inside it means the task exists but gave no prompt.
  if (!store) co_return std::nullopt;
  auto task = co_await store->get(std::move(task_id));
  if (!task) co_return std::nullopt;
  // The read of "task.md" stays off the runtime's workers.
  auto work = store->context().runtime->spawn_blocking(
      [task = std::move(*task)] { return compose_dispatch_prompt(task); });
  co_return co_await std::move(work);
}

}  // namespace quillop::task_store

namespace quillop::task_store {

boost::asio::awaitable<std::expected<std::optional<Task>, std::string>>
TaskStore::record_scheduled_check_if_status(std::string task_id,
                                            task_center::TaskStatus expected_status) {
  using Result = std::expected<std::optional<Task>, std::string>;
  QUILLOP_CO_TRY_VOID(ensure_writable());
  auto guard = co_await runtime::RwLock::write_owned(lock_);
  auto const found = tasks_.find(task_id);
  // An unknown id is an error, whereas a deleted task or one with another status is a success
  // holding no task. A check claimed for `running` that finds `verifying` therefore writes
  // nothing.
  if (found == tasks_.end())
    co_return std::unexpected(task_center::TaskOpError::not_found(task_id).to_text());
  // The check was claimed for a status the task has left (or the task went): nothing to note.
  if (found->second->status != expected_status || found->second->deleted)
    co_return Result{std::nullopt};
  auto const now = now_ms(*this);
  Change<std::optional<Task>> change = [task_id, now](TaskMap& copy) -> Result {
    // `at` finds the entry because the guard has been held since the lookup above. The task is
    // edited as a separate copy and put back whole.
    Task task = *copy.at(task_id);
    task.last_scheduled_at = now;
    task.updated_at = now;
    return put_task(copy, std::move(task));
  };
  co_return co_await commit_locked<std::optional<Task>>(std::move(guard), std::move(change));
}

}  // namespace quillop::task_store
