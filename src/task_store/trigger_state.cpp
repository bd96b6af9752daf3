/*
 * Locates the trigger-state.json of a task and reads, writes, changes or removes it. Each
 * operation first gets its path from trigger_state_path, so a bad id is refused before the file is
 * touched. The coroutines then pass the file work to the blocking pool with values it owns, while
 * removing and writing run in the calling thread. Cancelling, settling and binding also refuse a
 * read-only store; the other operations do not check for one.
 */
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "runtime/runtime.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

// Purely lexical, so neither the folder nor the file has to exist.
std::expected<std::filesystem::path, std::string> TaskStore::trigger_state_path(
    std::string_view task_id) const {
  if (auto checked = validate_safe_id(task_id, "taskId"); !checked)
    return std::unexpected(checked.error());
  auto path = docs_root_ / std::string(task_id) / "trigger-state.json";
  // The id check already keeps the path inside; this guards against a change of that rule.
  auto const relative = path.lexically_relative(docs_root_);
  // An empty result means no relative form exists. With root /d, an id of /x would replace the
  // root when joined and give ../x/trigger-state.json, which is caught by its first component.
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(std::string("trigger state path escaped Task artifact root"));
  return path;
}

// A missing file counts as success, so edit_locked can call this for a new detector without
// knowing whether an old file exists.
std::expected<void, std::string> TaskStore::remove_trigger_state_file(
    std::string_view task_id) const {
  auto path = trigger_state_path(task_id);
  if (!path) return std::unexpected(path.error());
  // errno is saved at once, before building the message can overwrite it.
  int const error = ::unlink(path->c_str()) == 0 ? 0 : errno;
  if (error != 0 && error != ENOENT)
    return std::unexpected("remove " + path->string() + ": " + base::os_error_text(error));
  return {};
}

boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
TaskStore::read_trigger_state(std::string task_id) const {
  auto path = trigger_state_path(task_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto work = context_.runtime->spawn_blocking(
      [path = std::move(*path)] { return task_trigger::read_trigger_state(path); });
  co_return co_await std::move(work);
}

// Blocks the calling thread on file work, unlike the coroutines around it.
std::expected<void, std::string> TaskStore::write_trigger_state(
    std::string_view task_id, task_trigger::TaskTriggerRuntimeState const& state) const {
  auto path = trigger_state_path(task_id);
  if (!path) return std::unexpected(path.error());
  return task_trigger::write_trigger_state(*path, state);
}

// A status move calls this after its commit, so an error from here cannot undo the move; it is
// wrapped into the text the move answers.
boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
TaskStore::cancel_pending_activation(std::string task_id) const {
  if (auto writable = ensure_writable(); !writable) co_return std::unexpected(writable.error());
  auto path = trigger_state_path(task_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto work = context_.runtime->spawn_blocking(
      [path = std::move(*path)] { return task_trigger::cancel_pending_activation(path); });
  co_return co_await std::move(work);
}

boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
TaskStore::settle_pending_activation(std::string task_id, std::string event_id) const {
  if (auto writable = ensure_writable(); !writable) co_return std::unexpected(writable.error());
  auto path = trigger_state_path(task_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // `now` is read when the work is created, so time spent waiting for a pool thread does not shift
  // it.
  auto work = context_.runtime->spawn_blocking(
      [path = std::move(*path), event_id = std::move(event_id), now = now_ms(*this)] {
        return task_trigger::settle_pending_activation(path, event_id, now);
      });
  co_return co_await std::move(work);
}

// Answers with the one activation that was bound, not with the whole trigger state as cancelling
// and settling do.
boost::asio::awaitable<std::expected<task_trigger::PendingTaskActivation, std::string>>
TaskStore::bind_pending_activation(std::string task_id, std::string event_id,
                                   std::string queue_id) const {
  if (auto writable = ensure_writable(); !writable) co_return std::unexpected(writable.error());
  auto path = trigger_state_path(task_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto work = context_.runtime->spawn_blocking(
      [path = std::move(*path), event_id = std::move(event_id), queue_id = std::move(queue_id)] {
        return task_trigger::bind_pending_activation(path, event_id, queue_id);
      });
  co_return co_await std::move(work);
}

}  // namespace quillop::task_store
