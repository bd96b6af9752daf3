// The edit of a task's settings. Refusals that need no store lock come first (a live run, a
// pending activation, a read-only store); then the session locks of the sessions the task
// will protect, the store's write lock, and everything else runs on the blocking pool under
// that lock: the checks on the stored record, the field rules, the new "task.md" and the
// rewrite of "tasks.jsonl".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "cron_task/validation.hpp"
#include "log/logger.hpp"
#include "task_center/task_op_error.hpp"
#include "task_center/trigger_validation.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/session_binding.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_rules.hpp"
#include "task_store/task_store.hpp"
#include "text/white_space.hpp"

namespace quillop::task_store {

namespace {

using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskUpdateInput;
using task_center::TextChange;

// A text row that a blank value clears; any other value is stored as sent.
void apply_clearable_text(std::optional<std::string> const& given,
                          std::optional<std::string>& field) {
  switch (task_center::text_change(given)) {
    case TextChange::keep:
      return;
    case TextChange::clear:
      field.reset();
      return;
    case TextChange::set:
      field = *given;
      return;
  }
}

// Contradictory requests are refused before any field changes, so a caller learns that it
// must choose rather than getting one of the two silently.
std::expected<void, std::string> check_request(TaskUpdateInput const& input) {
  if (input.execution_mode == TaskExecutionMode::loop) {
    return std::unexpected("Loop task mode is retired; use a Session Goal");
  }
  if (input.clear_provider_override && input.provider_id && !input.provider_id->empty()) {
    return std::unexpected("providerId 与 clearProviderOverride=true 冲突 — 调用方必须二选一");
  }
  if (input.clear_mcp_override && input.mcp_enabled_servers) {
    return std::unexpected("mcpEnabledServers 与 clearMcpOverride=true 冲突 — 调用方必须二选一");
  }
  if (input.clear_trigger && input.trigger) {
    return std::unexpected("trigger 与 clearTrigger=true 冲突 — 调用方必须二选一");
  }
  return {};
}

// The rows in their order: later rows (the clear flags, the schedule rule) see what earlier
// rows of the same request did.
std::expected<void, std::string> apply_fields(Task& task, TaskUpdateInput const& input) {
  if (input.name) {
    QUILLOP_TRY_VOID(validate_task_name(*input.name));
    task.name = *input.name;
  }
  if (input.executor) task.executor = *input.executor;
  if (input.description) task.description = *input.description;
  if (input.execution_mode) task.execution_mode = *input.execution_mode;
  if (input.run_mode) task.run_mode = *input.run_mode;
  if (input.end_conditions) task.end_conditions = *input.end_conditions;
  if (input.interval_minutes) task.interval_minutes = *input.interval_minutes;
  apply_clearable_text(input.cron_expression, task.cron_expression);
  apply_clearable_text(input.cron_timezone, task.cron_timezone);

  // An interval and a cron expression exclude each other; the one the request names wins.
  if (input.interval_minutes && !input.cron_expression) {
    task.cron_expression.reset();
    task.cron_timezone.reset();
  }
  if (task_center::text_change(input.cron_expression) == TextChange::set) {
    task.interval_minutes.reset();
    task.start_at.reset();
    task.recurring_window.reset();
  }

  apply_clearable_text(input.start_at, task.start_at);
  if (input.recurring_window) task.recurring_window = *input.recurring_window;
  if (input.dispatch_at) task.dispatch_at = *input.dispatch_at;
  if (input.trigger) {
    QUILLOP_TRY_VOID(task_center::validate_task_trigger(*input.trigger));
    task.trigger = *input.trigger;
  }
  if (input.clear_trigger) task.trigger.reset();
  apply_clearable_text(input.model, task.model);
  apply_clearable_text(input.provider_id, task.provider_id);
  if (input.clear_provider_override) {
    task.provider_id.reset();
    task.model.reset();
  }
  apply_clearable_text(input.permission_mode, task.permission_mode);
  apply_clearable_text(input.preselected_session_id, task.preselected_session_id);
  if (input.runtime) task.runtime = *input.runtime;
  if (input.runtime_config) task.runtime_config = *input.runtime_config;
  if (input.clear_runtime_override) {
    task.runtime.reset();
    task.runtime_config.reset();
  }
  if (input.mcp_enabled_servers) task.mcp_enabled_servers = *input.mcp_enabled_servers;
  if (input.clear_mcp_override) task.mcp_enabled_servers.reset();
  if (input.tags) task.tags = *input.tags;
  if (input.notification) task.notification = *input.notification;
  if (input.worktree_mode) task.worktree_mode = *input.worktree_mode;
  return {};
}

// Settings the final mode has no use for are dropped, so a mode change never leaves a stale
// schedule behind.
void apply_mode_rule(Task& task) {
  switch (task.execution_mode) {
    case TaskExecutionMode::once:
      task.run_mode.reset();
      task.end_conditions.reset();
      task.interval_minutes.reset();
      task.cron_expression.reset();
      task.cron_timezone.reset();
      task.start_at.reset();
      task.recurring_window.reset();
      task.dispatch_at.reset();
      return;
    case TaskExecutionMode::scheduled:
      task.interval_minutes.reset();
      task.cron_expression.reset();
      task.cron_timezone.reset();
      task.start_at.reset();
      task.recurring_window.reset();
      if (task.end_conditions) task.end_conditions->deadline.reset();
      return;
    case TaskExecutionMode::recurring:
      task.dispatch_at.reset();
      return;
    case TaskExecutionMode::loop:
      task.dispatch_at.reset();
      task.start_at.reset();
      task.recurring_window.reset();
      return;
  }
}

std::expected<void, std::string> check_cron(Task const& task) {
  if (!task.cron_expression || text::is_blank(*task.cron_expression)) return {};
  std::optional<std::string_view> zone;
  if (task.cron_timezone) zone = *task.cron_timezone;
  auto next = cron_task::next_cron_fire_time(*task.cron_expression, zone);
  if (!next) return std::unexpected("cron expression invalid: " + next.error());
  return {};
}

// The new "task.md", in place before the edit is committed: a crash between the two leaves
// the new document with the old record, never a stored edit whose document was lost.
std::expected<void, std::string> write_prompt(std::string const& task_id, std::string const& prompt) {
  QUILLOP_TRY(auto folder, task_docs_dir(task_id));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("mkdir task dir: " + base::os_error_text(error));
  return write_atomic_text(folder / "task.md", prompt);
}

struct Edited {
  Task task;
  bool detector_removed = false;  // the stored task had a command detector, the edit has none
};

// Steps under the write lock, on a blocking thread: the stored record's state, the request,
// the rules, and the document, which is written before the commit.
std::expected<Edited, std::string> edit_locked(TaskStore const& store, TaskMap const& live,
                                               TaskUpdateInput const& input) {
  auto entry = live.find(input.id);
  if (entry == live.end())
    return std::unexpected(task_center::TaskOpError::not_found(input.id).to_text());
  Task const& stored = *entry->second;
  if (stored.deleted) return std::unexpected(task_center::TaskOpError::already_deleted().to_text());
  if (stored.status == task_center::TaskStatus::running ||
      stored.status == task_center::TaskStatus::verifying) {
    return std::unexpected(task_center::TaskOpError::update_rejected_while_running().to_text());
  }
  QUILLOP_TRY_VOID(check_request(input));

  Task task = stored;
  QUILLOP_TRY_VOID(apply_fields(task, input));
  pin_runtime_for_provider_id(task.provider_id, task.runtime);
  QUILLOP_TRY_VOID(validate_task_provider_routing(task.provider_id, task.model, task.runtime));
  task.updated_at = now_ms(store);
  apply_mode_rule(task);
  QUILLOP_TRY_VOID(check_cron(task));

  // A new command detector must not inherit a state file that a former one left behind.
  if (!has_command_detector(stored) && has_command_detector(task)) {
    QUILLOP_TRY_VOID(store.remove_trigger_state_file(input.id));
  }

  bool const detector_removed = has_command_detector(stored) && !has_command_detector(task);
  if (input.prompt) {
    if (text::is_blank(*input.prompt)) return std::unexpected("prompt is empty");
    if (stored.dispatch_origin == task_center::TaskDispatchOrigin::ai_aligned) {
      return std::unexpected("ai-aligned tasks use /task-implement; edit alignment.md instead");
    }
    QUILLOP_TRY_VOID(write_prompt(input.id, *input.prompt));
  }
  return Edited{.task = std::move(task), .detector_removed = detector_removed};
}

}  // namespace

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::update_with_task_control_held(
    TaskUpdateInput input, LifecycleGuard const& /*control: held by the caller*/) {
  std::string const id = input.id;
  if (auto live = co_await context_.neighbours->execution_projection(id)) {
    co_return std::unexpected(
        std::string("cannot edit a Task while its current execution is unresolved"));
  }
  auto const stored = co_await get(id);
  if (stored && has_command_detector(*stored)) {
    QUILLOP_CO_TRY(auto state, co_await read_trigger_state(id));
    if (state.pending_activation) {
      co_return std::unexpected(
          std::string("cannot edit a Task while its Activation Event is pending; stop it first"));
    }
  }
  QUILLOP_CO_TRY_VOID(ensure_writable());

  // The sessions the task will protect once edited: the request's execution session stands
  // in for the stored one.
  SessionProjection candidates = [preselected = input.preselected_session_id](Task const& task) {
    Task edited = task;
    apply_clearable_text(preselected, edited.preselected_session_id);
    return task_protected_session_ids(edited);
  };
  QUILLOP_CO_TRY(auto locked, co_await lock_for_session_protection(id, std::move(candidates)));

  // The document first, then the commit: a failed commit leaves the new "task.md" beside
  // the old record, as a crash between the two would.
  auto work = context_.runtime->spawn_blocking(
      [this, write = std::move(locked.write),
       input = std::move(input)]() mutable -> std::expected<Edited, std::string> {
        QUILLOP_TRY(auto edited, edit_locked(*this, tasks_, input));
        TaskMap next = tasks_;
        put_task(next, edited.task);
        QUILLOP_TRY_VOID(persist_locked(next));
        tasks_ = std::move(next);
        return edited;
      });
  auto edited = co_await std::move(work);
  locked.sessions = LifecycleGuard{};
  if (!edited) co_return std::unexpected(std::move(edited).error());

  // Leaving a stale state file is harmless: start-up removes every file no task needs.
  if (edited->detector_removed) {
    auto cleanup =
        context_.runtime->spawn_blocking([this, id]() -> std::expected<void, std::string> {
          QUILLOP_TRY_VOID(ensure_writable());
          return remove_trigger_state_file(id);
        });
    auto removed = co_await std::move(cleanup);
    if (!removed) {
      log::unified_log(log::LogLevel::warn,
                       "[task] command Trigger state cleanup deferred to startup task=" + id +
                           ": " + removed.error());
    }
  }
  co_return std::move(edited->task);
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::update(TaskUpdateInput input) {
  // Named apart: g++ 12 cannot build a braced list inside an awaited expression.
  std::vector<std::string> control_key{input.id};
  auto control = co_await context_.task_control->acquire(std::move(control_key));
  auto result = co_await update_with_task_control_held(std::move(input), control);
  co_return result;
}

}  // namespace quillop::task_store
