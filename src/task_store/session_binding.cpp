/*
 * Decides which sessions a task protects, and binds sessions to tasks under the matching locks.
 * The lock order is session lifecycle locks first, then the store's write lock. Because the set of
 * sessions to lock depends on the task itself, it is read, locked and then checked again before
 * any change. All four binding operations share one locked step that commits the changed task, and
 * they send their events after it has given up the write lock.
 */
#include "task_store/session_binding.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "base/try.hpp"
#include "runtime/rw_lock.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_store.hpp"
#include "text/white_space.hpp"

namespace quillop::task_store {

using task_center::Task;
using task_center::TaskDispatchOrigin;
using task_center::TaskRunMode;
using task_center::TaskStatus;

// The result is sorted and free of duplicates, so two calls can be compared with ==, as the
// locking loop below does. Blank ids are left out: a list of "b", "a", "b" and a blank, with "a"
// preselected, gives "a", "b".
std::vector<std::string> task_bound_session_ids(Task const& task) {
  std::vector<std::string> ids;
  ids.reserve(task.session_ids.size() + 1);
  for (auto const& id : task.session_ids) {
    if (!text::is_blank(id)) ids.push_back(id);
  }
  if (task.preselected_session_id && !text::is_blank(*task.preselected_session_id)) {
    ids.push_back(*task.preselected_session_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool task_protects_sessions(Task const& task) {
  if (task.deleted) return false;
  if (task.dispatch_origin == TaskDispatchOrigin::attached_session) {
    switch (task.status) {
      case TaskStatus::todo:
      case TaskStatus::running:
      case TaskStatus::verifying:
      case TaskStatus::blocked:
      case TaskStatus::stopped:
        return true;
      case TaskStatus::done:
      case TaskStatus::archived:
      case TaskStatus::deleted:
        return false;
    }
    // Reached only for a value outside the listed statuses; the switch has no default, which lets
    // a compiler point out a status added later.
    return false;
  }
  return task.status == TaskStatus::running && task.run_mode == TaskRunMode::single_session;
}

std::vector<std::string> task_protected_session_ids(Task const& task) {
  if (!task_protects_sessions(task)) return {};
  return task_bound_session_ids(task);
}

// Goes through the filtered list, so a blank id is not matched even if the task stores one.
bool task_protects_session_identity(Task const& task, std::string_view session_id) {
  if (!task_protects_sessions(task)) return false;
  auto const bound = task_bound_session_ids(task);
  return std::find(bound.begin(), bound.end(), session_id) != bound.end();
}

// Works on its own copy, so it serves both to change a task and to ask what a task would look
// like. A session already listed keeps its place, and the order of binding is preserved.
Task with_session_appended(Task task, std::string const& session_id) {
  auto const& ids = task.session_ids;
  if (std::find(ids.begin(), ids.end(), session_id) == ids.end())
    task.session_ids.push_back(session_id);
  return task;
}

// The former preselected session is overwritten here but stays in `session_ids` if it was listed
// there.
Task with_execution_session(Task task, std::string const& session_id) {
  task.preselected_session_id = session_id;
  return with_session_appended(std::move(task), session_id);
}

// Members go in ascending key order: the interface compares payloads as written.
boost::json::value session_appended_payload(std::string_view task_id, std::string_view session_id) {
  boost::json::object payload;
  payload["sessionId"] = session_id;
  payload["taskId"] = task_id;
  return payload;
}

boost::json::value session_rebound_payload(std::string_view task_id, std::string_view session_id,
                                           std::string_view replaced_session_id) {
  boost::json::object payload;
  payload["reason"] = "session_missing";
  payload["replacedSessionId"] = replaced_session_id;
  payload["sessionId"] = session_id;
  payload["taskId"] = task_id;
  return payload;
}

namespace {

inline constexpr std::string_view session_appended_event = "task:session-appended";
inline constexpr std::string_view session_rebound_event = "task:session-rebound";

enum class Binding { append, execution_session };

// `added` tells the callers whether the session was new to the list, which decides whether the
// appended event is sent.
struct Bound {
  Task task;
  bool added = false;
};

// The locked step of both bindings, under the write guard the caller hands over (released
// when this returns). An append of a listed session changes nothing and writes nothing; an
// execution session is written even when it already was the task's.
boost::asio::awaitable<std::expected<Bound, std::string>> bind_session_locked(
    TaskStore& store, runtime::OwnedRwLockGuard write, std::string task_id, std::string session_id,
    Binding binding) {
  auto const& live = store.live_map_locked();
  auto entry = live.find(task_id);
  if (entry == live.end())
    co_return std::unexpected(task_center::TaskOpError::not_found(task_id).to_text());
  // Membership is settled before the commit, while `ids` still shows the list as it was;
  // afterwards the session would be found in either case.
  auto const& ids = entry->second->session_ids;
  bool const added = std::find(ids.begin(), ids.end(), session_id) == ids.end();
  if (binding == Binding::append && !added) co_return Bound{.task = *entry->second, .added = false};

  std::int64_t const now = now_ms(store);
  TaskStore::Change<Task> change = [task_id, session_id, binding,
                                    now](TaskMap& copy) -> std::expected<Task, std::string> {
    // `at` relies on the lookup above, made under the same write guard. The closure holds copies
    // of the ids and the time, so it depends on no local of this coroutine.
    Task const& stored = *copy.at(task_id);
    Task task = binding == Binding::append ? with_session_appended(stored, session_id)
                                           : with_execution_session(stored, session_id);
    task.updated_at = now;
    return put_task(copy, std::move(task));
  };
  QUILLOP_CO_TRY(auto task,
                 co_await store.commit_locked<Task>(std::move(write), std::move(change)));
  co_return Bound{.task = std::move(task), .added = added};
}

void emit_session_appended(TaskStore const& store, Task const& task, std::string_view session_id) {
  emit_task_event(store, session_appended_event, session_appended_payload(task.id, session_id));
}

}  // namespace

// Returns with both the session locks and the store's write lock held, for exactly the sessions
// `projection` names at that moment. The projection runs at least twice per success, so it must
// depend on the task alone and give ids in a stable order. There is no limit on the number of
// rounds.
boost::asio::awaitable<std::expected<ProtectedWrite, std::string>>
TaskStore::lock_for_session_protection(std::string task_id, SessionProjection projection) {
  for (;;) {
    std::vector<std::string> keys;
    {
      auto read = co_await lock_->read();
      auto entry = tasks_.find(task_id);
      if (entry == tasks_.end())
        co_return std::unexpected(task_center::TaskOpError::not_found(task_id).to_text());
      keys = projection(*entry->second);
    }
    // The read lock is already released here. Waiting for session locks while holding the store's
    // lock would reverse the lock order and could deadlock with a holder of those sessions who
    // wants the store.
    auto sessions = co_await context_.session_lifecycle->acquire(keys);
    auto write = co_await runtime::RwLock::write_owned(lock_);
    auto entry = tasks_.find(task_id);
    if (entry == tasks_.end()) {
      write.unlock();
      co_return std::unexpected(task_center::TaskOpError::not_found(task_id).to_text());
    }
    // Another writer may have changed the task while the session locks were awaited; the
    // sessions held must be the ones the task protects now.
    if (projection(*entry->second) == keys) {
      // If the first look gave "a" and another writer bound "b" meanwhile, the second gives "a",
      // "b"; the comparison fails and the next round locks both.
      co_return ProtectedWrite{.sessions = std::move(sessions), .write = std::move(write)};
    }
    // The store's lock goes first; the session locks follow when this round's `sessions` goes out
    // of scope, so the next round starts with nothing held.
    write.unlock();
  }
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::append_session(
    std::string task_id, std::string session_id) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  SessionProjection projection = [session_id](Task const& task) {
    return task_protected_session_ids(with_session_appended(task, session_id));
  };
  QUILLOP_CO_TRY(auto locked, co_await lock_for_session_protection(task_id, std::move(projection)));
  auto bound = co_await bind_session_locked(*this, std::move(locked.write), task_id, session_id,
                                            Binding::append);
  // The sessions are released before the result is unwrapped, so neither the error return nor the
  // event below happens under a lock.
  locked.sessions = LifecycleGuard{};
  QUILLOP_CO_TRY(auto result, std::move(bound));
  if (result.added) emit_session_appended(*this, result.task, session_id);
  co_return std::move(result.task);
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::set_execution_session(
    std::string task_id, std::string session_id) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  // The new session replaces the preselected one in this projection, so a former preselected
  // session that is not in the list is not locked.
  SessionProjection projection = [session_id](Task const& task) {
    return task_protected_session_ids(with_execution_session(task, session_id));
  };
  QUILLOP_CO_TRY(auto locked, co_await lock_for_session_protection(task_id, std::move(projection)));
  auto bound = co_await bind_session_locked(*this, std::move(locked.write), task_id, session_id,
                                            Binding::execution_session);
  locked.sessions = LifecycleGuard{};
  QUILLOP_CO_TRY(auto result, std::move(bound));
  // Choosing a session that was already listed still rewrites the task, but sends no appended
  // event.
  if (result.added) emit_session_appended(*this, result.task, session_id);
  co_return std::move(result.task);
}

// Takes the store's write lock alone. The caller must already hold the session locks, which also
// keeps the order of sessions before store.
boost::asio::awaitable<std::expected<Task, std::string>>
TaskStore::append_session_with_lifecycle_held(std::string task_id, std::string session_id) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  auto write = co_await runtime::RwLock::write_owned(lock_);
  QUILLOP_CO_TRY(auto result, co_await bind_session_locked(*this, std::move(write), task_id,
                                                           session_id, Binding::append));
  if (result.added) emit_session_appended(*this, result.task, session_id);
  co_return std::move(result.task);
}

boost::asio::awaitable<std::expected<Task, std::string>>
TaskStore::set_execution_session_with_lifecycle_held(
    std::string task_id, std::string session_id, std::optional<std::string> replaced_session_id) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  auto write = co_await runtime::RwLock::write_owned(lock_);
  QUILLOP_CO_TRY(auto result, co_await bind_session_locked(*this, std::move(write), task_id,
                                                           session_id, Binding::execution_session));
  if (result.added) emit_session_appended(*this, result.task, session_id);
  // The replaced id serves the event alone and is not removed from the task's list. This event
  // does not depend on `added`, and when both are sent the appended one comes first.
  if (replaced_session_id) {
    emit_task_event(*this, session_rebound_event,
                    session_rebound_payload(result.task.id, session_id, *replaced_session_id));
  }
  co_return std::move(result.task);
}

}  // namespace quillop::task_store
