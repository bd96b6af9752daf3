/*
 * Turns a claimed run's candidate session into a held, recorded one and tracks it until its stored
 * data appears. The reservation locks the candidate, looks up its metadata, records the choice in
 * the store, then writes it onto the run's executions entry, having checked again that the claim
 * still stands. The watcher and the clearing step share no state with it beyond that entry, so
 * both match task, execution and session ids before acting. Guards that may release a lifecycle
 * lock are moved out of the entry and dropped after the map's lock.
 */
#include "task_scheduler/reservation.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agent_runtime/runtime_identity.hpp"
#include "base/try.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_store/session_binding.hpp"
#include "task_store/task_store.hpp"
#include "text/white_space.hpp"
#include "time/uuid.hpp"

namespace quillop::task_scheduler {

namespace {

inline constexpr std::string_view kReservedMemoryBatchKind = "memory_auto_update_batch";

std::string fresh_session_id() {
  return time::Uuid::random_v4().to_string();
}

// The lifecycle lock takes a list of keys; a one-element list locks just this session. The
// returned guard is the hold, so the caller must keep it for as long as the session must stay
// reserved.
boost::asio::awaitable<LifecycleGuard> lock_session(SchedulerCore const& core,
                                                    std::string session_id) {
  std::vector<std::string> keys{std::move(session_id)};
  auto guard = co_await core.context.session_lifecycle->acquire(std::move(keys));
  co_return guard;
}

bool is_bound(task_center::Task const& task, std::string const& session_id) {
  auto const bound = task_store::task_bound_session_ids(task);
  return std::find(bound.begin(), bound.end(), session_id) != bound.end();
}

// Whether the entry still waits for this reservation's session to be born.
boost::asio::awaitable<bool> birth_still_pending(SchedulerCore const& core,
                                                 std::string const& task_id,
                                                 std::string const& execution_id,
                                                 std::string const& session_id) {
  // The read guard lives in this coroutine's frame, so the lookup and the whole comparison below
  // see one state of the map. A missing entry, another execution id, no pending birth or another
  // session id each give false.
  auto read = co_await core.executions->lock.read();
  auto const& entries = core.executions->entries;
  auto entry = entries.find(task_id);
  co_return entry != entries.end() && entry->second.execution_id == execution_id &&
      entry->second.pending_session_birth &&
      entry->second.pending_session_birth->session_id == session_id;
}

boost::asio::awaitable<void> watch_session_birth(CoreRef core, std::string task_id,
                                                 std::string execution_id, std::string session_id) {
  std::uint32_t checks = 0;
  for (;;) {
    // The metadata is looked up before the entry, so a session that has just been born gets its
    // pending birth cleared here. If the entry changed in the meantime, the clearing step matches
    // the ids again under the write lock and removes nothing.
    if (co_await session_metadata_exists(*core, session_id)) {
      co_await clear_pending_session_birth(*core, task_id, execution_id, session_id);
      co_return;
    }
    // A later reservation, a settled claim or the run itself took the birth over.
    if (!co_await birth_still_pending(*core, task_id, execution_id, session_id)) co_return;
    // The count stops at its maximum instead of wrapping to zero, which would send a long wait
    // back to the quick pace.
    if (checks < std::numeric_limits<std::uint32_t>::max()) ++checks;
    auto const& timings = core->timings();
    // The count is raised before this choice, so with birth_quick_checks at 3 the pauses after
    // checks 1, 2 and 3 are quick and the fourth is slow.
    auto const pause =
        checks <= timings.birth_quick_checks ? timings.birth_quick_poll : timings.birth_slow_poll;
    co_await core->clock().sleep_for(pause);
  }
}

}  // namespace

// A preselected id made of white space counts as absent and falls through to the first bound
// session. In any run mode other than single_session both are ignored, so each call yields a new
// random id; callers must therefore call once and keep the result.
std::string select_execution_session(task_center::Task const& task) {
  if (task.run_mode == task_center::TaskRunMode::single_session) {
    if (task.preselected_session_id) {
      auto const trimmed = text::trim(*task.preselected_session_id);
      if (!trimmed.empty()) return std::string(trimmed);
    }
    if (!task.session_ids.empty()) return task.session_ids.front();
  }
  return fresh_session_id();
}

boost::asio::awaitable<std::expected<std::optional<ReservedExecutionSession>, std::string>>
reserve_claimed_execution_session(CoreRef core, task_store::TaskStore& store,
                                  task_center::Task const& task, std::string execution_id) {
  // This kind leaves before any lock is taken or anything is recorded. The empty optional is a
  // success, distinct from the error side, and the caller has to tell the two apart.
  if (task.managed_kind && *task.managed_kind == kReservedMemoryBatchKind)
    co_return std::optional<ReservedExecutionSession>{};

  std::string const candidate = select_execution_session(task);
  // The lock comes before the lookup, so the existence check, the store's record and the entry are
  // all made under one hold of the session.
  auto held = co_await lock_session(*core, candidate);
  bool const exists = co_await session_metadata_exists(*core, candidate);

  std::string session_id;
  bool unborn = false;
  // Three outcomes follow. A bound session without data is replaced by a fresh one, which is
  // unborn. An unbound candidate without data, such as a newly generated id, is kept and is unborn
  // too. A candidate with data is kept and is not unborn, whether it was bound or not.
  if (is_bound(task, candidate) && !exists) {
    // The task's own session has no stored data: its next turn would initialise a session
    // under an id its history already names, so the run moves to a fresh session instead.
    // The store emits the appended and rebound events itself.
    std::string fresh = fresh_session_id();
    auto fresh_held = co_await lock_session(*core, fresh);
    QUILLOP_CO_TRY_VOID(
        co_await store.set_execution_session_with_lifecycle_held(task.id, fresh, candidate));
    // The candidate's guard is replaced only after the store has recorded the rebinding, so both
    // sessions stay locked while the task moves from one to the other.
    held = std::move(fresh_held);
    session_id = std::move(fresh);
    unborn = true;
  } else {
    QUILLOP_CO_TRY_VOID(co_await store.append_session_with_lifecycle_held(task.id, candidate));
    session_id = candidate;
    unborn = !exists;
  }

  // Shared ownership lets the run and a pending birth hold the same lock, which is released when
  // the last share goes. For a session that already exists, the run's share is the only one.
  auto hold = std::make_shared<LifecycleGuard>(std::move(held));
  {
    auto write = co_await core->executions->lock.write();
    auto& entries = core->executions->entries;
    auto entry = entries.find(task.id);
    // The waits above leave time for the claim to be cancelled, released or replaced by another
    // execution, so it is checked again under the write lock before the entry is touched.
    if (entry == entries.end() || entry->second.execution_id != execution_id ||
        entry->second.canceled) {
      write.unlock();
      co_return std::unexpected(std::string(kCanceledBeforeDispatch));
    }
    entry->second.session_id = session_id;
    // What an earlier reservation left is dropped after the map's lock is released.
    std::optional<PendingSessionBirth> replaced = std::move(entry->second.pending_session_birth);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset the
    // entry would still look as if a birth were pending.
    entry->second.pending_session_birth.reset();
    if (unborn)
      entry->second.pending_session_birth =
          PendingSessionBirth{.session_id = session_id, .lifecycle_hold = hold};
    // The unlock has to be explicit: locals are destroyed in reverse order, so `replaced` would
    // otherwise drop its lifecycle share while the map was still locked.
    write.unlock();
  }
  if (unborn) observe_reserved_session_birth(core, task.id, execution_id, session_id);
  co_return ReservedExecutionSession{
      .session_id = std::move(session_id), .lifecycle_hold = std::move(hold), .unborn = unborn};
}

boost::asio::awaitable<bool> session_metadata_exists(SchedulerCore const& core,
                                                     std::string session_id) {
  auto work = core.runtime().spawn_blocking([session_id = std::move(session_id)] {
    return agent_runtime::runtime_identity::resolve_session_runtime_identity_full(session_id)
        .has_value();
  });
  bool found = false;
  try {
    found = co_await std::move(work);
  } catch (boost::system::system_error const& failure) {
    // A cancelled wait is the caller's end, not a missing session.
    if (failure.code() == boost::asio::error::operation_aborted) throw;
  } catch (std::exception const&) {
  }
  co_return found;
}

void observe_reserved_session_birth(CoreRef core, std::string task_id, std::string execution_id,
                                    std::string session_id) {
  // The reference is taken before `core` is moved into the watcher; afterwards `core` can no
  // longer be used to reach the runtime.
  auto& runtime = core->runtime();
  auto watcher = watch_session_birth(std::move(core), std::move(task_id), std::move(execution_id),
                                     std::move(session_id));
  runtime.spawn(std::move(watcher));
}

boost::asio::awaitable<bool> clear_pending_session_birth(SchedulerCore const& core,
                                                         std::string task_id,
                                                         std::string execution_id,
                                                         std::string session_id) {
  std::optional<PendingSessionBirth> cleared;
  {
    auto write = co_await core.executions->lock.write();
    auto& entries = core.executions->entries;
    auto entry = entries.find(task_id);
    // All three ids must match, so a watcher left over from an earlier reservation cannot remove
    // the birth that a later one put on the same task's entry.
    if (entry != entries.end() && entry->second.execution_id == execution_id &&
        entry->second.pending_session_birth &&
        entry->second.pending_session_birth->session_id == session_id) {
      cleared = std::move(entry->second.pending_session_birth);
      entry->second.pending_session_birth.reset();
    }
    write.unlock();
  }
  // The entry's share of the session's lifecycle lock goes here, outside the map's lock.
  co_return cleared.has_value();
}

boost::asio::awaitable<bool> has_persistent_task_for_session(CoreRef core, std::string session_id) {
  {
    auto read = co_await core->executions->lock.read();
    for (auto const& [task_id, entry] : core->executions->entries)
      if (entry.session_id == session_id) co_return true;
  }
  auto store = core->store();
  // Without a store, live executions alone decide the answer.
  if (!store) co_return false;
  task_center::TaskListFilter filter;
  filter.include_deleted = false;
  // Managed tasks are listed as well, so a session that one of them protects also counts.
  filter.include_managed = true;
  auto tasks = co_await store->list(std::move(filter));
  co_return std::any_of(tasks.begin(), tasks.end(), [&session_id](task_center::Task const& task) {
    return task_store::task_protects_session_identity(task, session_id);
  });
}

}  // namespace quillop::task_scheduler
