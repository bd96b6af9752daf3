/*
 * Brings tasks and run records from an earlier scheduler into the store in a way that can be
 * repeated at each start-up. One path creates a task under its legacy id, or returns the one an
 * earlier pass made; the other merges old run figures into a task that exists. Both take session
 * locks before the store's write lock, do their file work on the blocking pool, and release the
 * store's lock once the change is in place.
 */
#include <algorithm>
#include <utility>

#include "base/try.hpp"
#include "log/logger.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/creation.hpp"
#include "task_store/events.hpp"
#include "task_store/session_binding.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_rules.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::task_store {

using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskStatus;
using task_center::TransitionSource;

namespace {

// A task that an earlier start-up migrated from the same legacy row: marked by a migration
// entry in its history, and for the same workspace.
bool migrated_from(Task const& stored, std::string_view workspace_path) {
  bool const marked = std::ranges::any_of(stored.status_history, [](StatusTransition const& entry) {
    return entry.source == TransitionSource::migration;
  });
  // Both paths are normalised before they are compared, so two spellings of the same workspace
  // still match. A migration entry for another workspace is not enough.
  return marked && workspace_files::normalize_workspace_path_identity(stored.workspace_path) ==
                       workspace_files::normalize_workspace_path_identity(workspace_path);
}

// An absent time never wins over a present one: 500 and 900 give 900, none and 500 give 500, and
// two absent ones stay absent.
std::optional<std::int64_t> later_of(std::optional<std::int64_t> current,
                                     std::optional<std::int64_t> legacy) {
  if (current && legacy) return std::max(*current, *legacy);
  return current ? current : legacy;
}

}  // namespace

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::create_migrated_with_id(
    std::string legacy_id, task_center::TaskCreateDirectInput request, TaskStatus target_status,
    std::string message) {
  // The id comes from old data and goes on to name the task's folder, so it is checked before a
  // path is built from it.
  QUILLOP_CO_TRY_VOID(validate_safe_id(legacy_id, "legacy cron id"));
  QUILLOP_CO_TRY(auto managed_kind, check_direct_request(request));
  if (target_status == TaskStatus::verifying || target_status == TaskStatus::archived ||
      target_status == TaskStatus::deleted) {
    co_return std::unexpected("invalid migration target status: " +
                              std::string(task_center::spelling(target_status)));
  }

  auto const now = now_ms(*this);
  QUILLOP_CO_TRY(auto workspace_path, canonicalize_workspace_path(request.workspace_path));
  QUILLOP_CO_TRY(auto folder, task_docs_dir(legacy_id));
  // `from` stays unset because this entry begins the history. Its `migration` source is the mark
  // that `migrated_from` looks for on a later start-up.
  StatusTransition first;
  first.to = target_status;
  first.at = now;
  first.actor = task_center::TransitionActor::system;
  first.message = std::move(message);
  first.source = TransitionSource::migration;
  Task task = task_from_direct_request(request, legacy_id, std::move(workspace_path),
                                       std::move(managed_kind), now, std::move(first));

  // The new task may protect its preselected session from the moment it exists; holding
  // that session's lock keeps the session from being retired before the task is stored.
  auto keys = task_protected_session_ids(task);
  auto sessions = co_await context_.session_lifecycle->acquire(std::move(keys));
  // Asked only after the wait for the session locks, so the answer is not one from before that
  // wait.
  QUILLOP_CO_TRY_VOID(ensure_writable());

  enum class Outcome { created, already_migrated };
  using Committed = std::expected<std::pair<Outcome, Task>, std::string>;
  auto guard = co_await runtime::RwLock::write_owned(lock_);
  auto work = context_.runtime->spawn_blocking(
      [this, guard = std::move(guard), task, folder,
       content = std::move(request.task_md_content)]() mutable -> Committed {
        auto const& live = live_map_locked();
        // The id is looked up under the write lock that also covers the commit, so two migrations
        // of the same row cannot both create it. A task already there is either this row's earlier
        // result, returned as stored, or an unrelated one, which is an error and stays untouched.
        if (auto found = live.find(task.id); found != live.end()) {
          if (migrated_from(*found->second, task.workspace_path))
            return std::pair{Outcome::already_migrated, *found->second};
          return std::unexpected("Legacy cron id " + task.id + " collides with an unrelated Task");
        }
        QUILLOP_TRY_VOID(commit_new_task_locked(
            *this, task, folder, content,
            "[task] migrated jsonl write failed AND task_dir cleanup failed "));
        guard.unlock();
        return std::pair{Outcome::created, std::move(task)};
      });
  auto committed = co_await std::move(work);
  // The task is stored or refused by now, so the session locks are let go before any logging or
  // event.
  sessions = LifecycleGuard{};
  QUILLOP_CO_TRY(auto outcome, std::move(committed));
  // Nothing was created this time, so a repeated start-up neither logs nor announces the task
  // again.
  if (outcome.first == Outcome::already_migrated) co_return std::move(outcome.second);

  Task const& created = outcome.second;
  log::unified_log(log::LogLevel::info,
                   "[task] created migrated id=" + created.id + " name=" + created.name +
                       " status=" + std::string(task_center::spelling(created.status)));
  emit_created(*context_.neighbours, created.id, created.status_history.front());
  co_return std::move(outcome.second);
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::import_legacy_execution_state(
    std::string task_id, std::optional<std::int64_t> legacy_last_run, std::string legacy_session_id,
    std::uint32_t legacy_run_count) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  std::optional<std::string> session;
  // An empty id stands for "no session" and must not end up in the task's list.
  if (!legacy_session_id.empty()) session = std::move(legacy_session_id);

  // Names the sessions the task would protect after the import, the one about to be appended
  // included, so that the locking covers it as well as those protected now.
  SessionProjection projection = [session](Task const& stored) {
    return task_protected_session_ids(session ? with_session_appended(stored, *session) : stored);
  };
  QUILLOP_CO_TRY(auto held, co_await lock_for_session_protection(task_id, std::move(projection)));

  auto work = context_.runtime->spawn_blocking(
      [this, held = std::move(held), task_id, session, legacy_last_run,
       legacy_run_count]() mutable -> std::expected<Task, std::string> {
        auto const& live = live_map_locked();
        auto const found = live.find(task_id);
        if (found == live.end()) {
          return std::unexpected(task_center::TaskOpError::not_found(task_id).to_text());
        }
        Task const& stored = *found->second;
        Task merged = stored;
        // The larger count is taken, not the sum, because the import may run again: 3 stored and 5
        // legacy runs give 5, and still 5 the next time.
        merged.execution_count = std::max(stored.execution_count, legacy_run_count);
        // The single legacy time is weighed against both fields separately. With 500 against a
        // stored execution at 300 and a stored check at 900, the results are 500 and 900.
        merged.last_executed_at = later_of(stored.last_executed_at, legacy_last_run);
        merged.last_scheduled_at = later_of(stored.last_scheduled_at, legacy_last_run);
        if (session &&
            std::ranges::find(merged.session_ids, *session) == merged.session_ids.end()) {
          merged.session_ids.push_back(*session);
        }
        // Compared before `updated_at` is touched, otherwise a repeated import would always look
        // like a change and rewrite the file.
        if (merged == stored) return stored;

        merged.updated_at = now_ms(*this);
        TaskMap copy = live;
        put_task(copy, merged);
        // The file is written before the live map is replaced, so a failed write leaves memory as
        // it was. `stored` refers into the old map and must not be used after the swap; `merged`
        // is a separate copy and can be returned.
        QUILLOP_TRY_VOID(persist_locked(copy));
        StoreAccess::live_map(*this) = std::move(copy);
        held.write.unlock();
        return merged;
      });
  co_return co_await std::move(work);
}

}  // namespace quillop::task_store
