// Recording a finished run. Lock order: (for an activation run) the lifecycle locks of the
// sessions the task will protect, the store's write lock, then whatever the scheduler's
// admission takes (its executions map, innermost). The admission is held until the file is
// written, so the run's claim cannot change under the commit; the events follow once every
// lock is released.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "base/try.hpp"
#include "runtime/rw_lock.hpp"
#include "task_center/status_transition.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/events.hpp"
#include "task_store/notifications.hpp"
#include "task_store/session_binding.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_store.hpp"
#include "task_store/transitions.hpp"

namespace quillop::task_store {

using task_center::StatusTransition;
using task_center::TaskStatus;
using task_center::TransitionActor;

namespace {

inline constexpr std::string_view execution_complete_event = "task:execution-complete";

struct RunChange {
  std::string task_id;
  TaskStatus expected_status = TaskStatus::running;
  bool manual = false;
  std::optional<std::string> event_id;  // activation runs only
  std::optional<TaskStore::RunTransition> transition;
};

struct Recorded {
  TaskStore::RecordedRun run;
  std::optional<StatusTransition> entry;  // the transition applied, if any
};

std::uint32_t saturating_increment(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

std::expected<void, std::string> check_terminal_transition(TaskStatus from, TaskStatus to) {
  if ((to != TaskStatus::done && to != TaskStatus::blocked) || !is_transition_legal(from, to)) {
    return std::unexpected(
        "invalid activation terminal transition: " + std::string(task_center::spelling(from)) +
        " -> " + std::string(task_center::spelling(to)));
  }
  return {};
}

// The locked part shared by both operations, under the write guard handed over (released
// when this returns).
boost::asio::awaitable<std::expected<Recorded, std::string>> record_run_locked(
    TaskStore& store, runtime::OwnedRwLockGuard write, RunChange change,
    TaskStore::RunAdmission const& admit) {
  using RunRecording = TaskStore::RunRecording;
  Recorded not_recorded{.run = {.recording = RunRecording::not_recorded, .task = std::nullopt},
                        .entry = std::nullopt};
  // Held until the file is written: while it lives, the run's claim stays as admitted. A caller
  // with no claim to check passes no callback and is admitted.
  std::shared_ptr<void> admission;
  if (admit) {
    admission = co_await admit();
    if (!admission) co_return not_recorded;
  }

  auto const& live = store.live_map_locked();
  auto const found = live.find(change.task_id);
  if (found == live.end())
    co_return std::unexpected(task_center::TaskOpError::not_found(change.task_id).to_text());
  Task const& stored = *found->second;
  if (stored.deleted) co_return not_recorded;
  // A repeated delivery of an activation already counted changes nothing, whatever the
  // task's status now.
  if (change.event_id && stored.last_activation_event_id == change.event_id) {
    co_return Recorded{.run = {.recording = RunRecording::already_recorded, .task = stored},
                       .entry = std::nullopt};
  }
  if (stored.status != change.expected_status) co_return not_recorded;

  auto const now = now_ms(store);
  Task updated = stored;
  updated.execution_count = saturating_increment(stored.execution_count);
  updated.last_executed_at = now;
  updated.updated_at = now;
  if (!change.manual) updated.last_scheduled_at = now;
  if (change.event_id) updated.last_activation_event_id = change.event_id;
  std::optional<StatusTransition> entry;
  if (change.transition) {
    QUILLOP_CO_TRY_VOID(check_terminal_transition(stored.status, change.transition->to));
    entry = StatusTransition{.from = stored.status,
                             .to = change.transition->to,
                             .at = now,
                             .actor = TransitionActor::system,
                             .message = change.transition->message,
                             .source = change.transition->source};
    updated = apply_status_move(std::move(updated), *entry);
  }

  TaskStore::Change<Task> commit = [updated](TaskMap& copy) -> std::expected<Task, std::string> {
    put_task(copy, updated);
    return updated;
  };
  auto committed = co_await store.commit_locked<Task>(std::move(write), std::move(commit));
  admission.reset();
  QUILLOP_CO_TRY(auto task, std::move(committed));
  co_return Recorded{.run = {.recording = RunRecording::recorded, .task = std::move(task)},
                     .entry = std::move(entry)};
}

// Members in ascending key order: the interface compares payloads as written.
boost::json::object execution_complete_payload(Task const& task,
                                               std::optional<std::string> const& event_id) {
  boost::json::object payload;
  if (event_id) payload["activationEventId"] = *event_id;
  payload["executionCount"] = task.execution_count;
  payload["lastExecutedAt"] = task.last_executed_at.value_or(0);
  payload["taskId"] = task.id;
  return payload;
}

// What a recorded run announces, once every lock is released.
void announce(TaskStore const& store, Recorded const& recorded,
              std::optional<std::string> const& event_id) {
  if (recorded.run.recording != TaskStore::RunRecording::recorded || !recorded.run.task) return;
  Task const& task = *recorded.run.task;
  emit_task_event(store, execution_complete_event, execution_complete_payload(task, event_id));
  if (recorded.entry) {
    dispatch_notification(*store.context().neighbours, task, *recorded.entry);
    emit_task_event(store, status_changed_event, status_changed_payload(task.id, *recorded.entry));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<TaskStore::RecordedRun, std::string>>
TaskStore::record_execution_if_status(std::string task_id, task_center::TaskStatus expected_status,
                                      bool manual, RunAdmission admit) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  auto write = co_await runtime::RwLock::write_owned(lock_);
  RunChange change{.task_id = std::move(task_id),
                   .expected_status = expected_status,
                   .manual = manual,
                   .event_id = std::nullopt,
                   .transition = std::nullopt};
  QUILLOP_CO_TRY(auto recorded,
                 co_await record_run_locked(*this, std::move(write), std::move(change), admit));
  announce(*this, recorded, std::nullopt);
  co_return std::move(recorded.run);
}

boost::asio::awaitable<std::expected<TaskStore::RecordedRun, std::string>>
TaskStore::record_activation_execution_if_status(std::string task_id,
                                                 task_center::TaskStatus expected_status,
                                                 bool manual, std::string event_id,
                                                 std::optional<RunTransition> transition,
                                                 RunAdmission admit) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  // The sessions are reckoned as the task will stand after the run: in the transition's
  // target when there is one.
  std::optional<TaskStatus> const target =
      transition ? std::optional(transition->to) : std::nullopt;
  SessionProjection projection = [target](Task const& task) {
    return target ? sessions_protected_after_move(task, *target) : task_protected_session_ids(task);
  };
  QUILLOP_CO_TRY(auto locked, co_await lock_for_session_protection(task_id, std::move(projection)));
  // Declared in this order so that the store's lock goes before the sessions'.
  LifecycleGuard sessions = std::move(locked.sessions);
  RunChange change{.task_id = std::move(task_id),
                   .expected_status = expected_status,
                   .manual = manual,
                   .event_id = event_id,
                   .transition = std::move(transition)};
  auto recorded =
      co_await record_run_locked(*this, std::move(locked.write), std::move(change), admit);
  sessions = LifecycleGuard{};
  QUILLOP_CO_TRY(auto result, std::move(recorded));
  announce(*this, result, event_id);
  co_return std::move(result.run);
}

}  // namespace quillop::task_store
