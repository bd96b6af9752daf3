/*
 * Builds the board's read replies by copying tasks out of the store and then adding what lives
 * elsewhere: execution state from the scheduler, document paths and run records from disk. Disk
 * reads run on the blocking pool and are awaited before the reply is put together. A missing
 * scheduler only leaves the execution fields unset, while a missing store ends the command. The
 * list and the single read share their scheduler lookup style, and the run figures are shaped by
 * run_stats_value, which does no reading itself.
 */
#include "task_board/query_commands.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/json.hpp"
#include "task_board/command_services.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_inputs.hpp"
#include "task_center/task_op_error.hpp"
#include "task_center/task_views.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/schedule.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_board {

namespace {

using framework::CommandCall;
using framework::CommandResult;
using task_center::Task;
using Executions = std::unordered_map<std::string, task_scheduler::TaskExecutionProjection>;

// One read of the executions map for everything the caller shows; none without a scheduler.
boost::asio::awaitable<Executions> executions_of(framework::AppHandle const& app) {
  auto scheduler = task_scheduler_of(app);
  if (!scheduler) co_return Executions{};
  co_return co_await scheduler->executing_snapshot();
}

// Asks for one task's state, which spares the single read a snapshot of the whole map.
boost::asio::awaitable<std::optional<task_scheduler::TaskExecutionProjection>> execution_of(
    framework::AppHandle const& app, std::string task_id) {
  auto scheduler = task_scheduler_of(app);
  if (!scheduler) co_return std::nullopt;
  co_return co_await scheduler->execution_projection(std::move(task_id));
}

boost::asio::awaitable<CommandResult> cmd_task_list(CommandCall call) {
  auto filter = call.args().optional<task_center::TaskListFilter>("filter");
  if (!filter) co_return framework::command_error(filter.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  // An absent filter is not an error: it becomes a default-constructed one. Only a filter that
  // cannot be read was refused above.
  auto wanted = filter->value_or(task_center::TaskListFilter{});
  auto tasks = co_await store->list(std::move(wanted));
  auto const executions = co_await executions_of(call.app);
  boost::json::array rows;
  rows.reserve(tasks.size());
  for (auto& task : tasks) {
    task_center::TaskProjection row;
    row.task = std::move(task);
    // The lookup uses the row's id because the task has just been moved into the row. A task with
    // no entry in the map keeps the row's initial execution fields.
    if (auto found = executions.find(row.task.id); found != executions.end()) {
      row.execution_state = found->second.state;
      row.execution_error = found->second.error;
    }
    rows.push_back(json::to_value(row));
  }
  co_return CommandResult(boost::json::value(std::move(rows)));
}

boost::asio::awaitable<CommandResult> cmd_task_get(CommandCall call) {
  auto id = call.args().required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  auto task = co_await store->get_ordinary(*id);
  // The gate gives its errors as text, so an unknown id is recognised by building the same text
  // for this id and comparing. A change to how either side words it would turn the null answer
  // into an error.
  if (!task) {
    // An unknown id is an empty answer here, unlike every other refusal of the gate.
    if (task.error() == task_center::TaskOpError::not_found(*id).to_text())
      co_return CommandResult(boost::json::value(nullptr));
    co_return framework::command_error(task.error());
  }
  // The folder check looks at the disk: which optional documents exist.
  auto docs_work = call.app.runtime().spawn_blocking(
      [task_id = task->id] { return task_store::build_task_docs(task_id); });
  auto docs = co_await std::move(docs_work);
  if (!docs) co_return framework::command_error(docs.error());

  task_center::TaskWithDocs view;
  view.task = std::move(*task);
  view.docs = std::move(*docs);
  // Read through the view, since the task was moved into it above.
  auto execution = co_await execution_of(call.app, view.task.id);
  if (execution) {
    view.execution_state = execution->state;
    view.execution_error = std::move(execution->error);
  }
  // Only tasks with a command detector have their trigger state read; for others the field stays
  // as constructed. A failed read refuses the whole reply and does not just leave the state out.
  if (task_store::has_command_detector(view.task)) {
    auto state = co_await store->read_trigger_state(view.task.id);
    if (!state) co_return framework::command_error(state.error());
    view.trigger_state = task_trigger::trigger_state_value(*state);
  }
  co_return CommandResult(json::to_value(view));
}

boost::asio::awaitable<CommandResult> cmd_task_get_run_stats(CommandCall call) {
  auto id = call.args().required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  // Uses the plain lookup, not the get_ordinary gate, and an unknown id is an error here where
  // cmd_task_get answers null.
  auto task = co_await store->get(*id);
  if (!task) co_return framework::command_error(task_center::TaskOpError::not_found(*id).to_text());

  // A schedule that cannot be evaluated has no next time to show.
  std::optional<std::int64_t> next_ms;
  auto const now = std::chrono::milliseconds(task_store::now_ms(*store));
  // Two tests: the first that the schedule could be evaluated, the second that it has a next time
  // at all. Failing either leaves next_ms empty, which is shown as null.
  if (auto next = task_scheduler::next_execution_at(*task, now); next && *next)
    next_ms = (*next)->count();

  auto runs_work = call.app.runtime().spawn_blocking(
      [task_id = task->id] { return cron_task::read_cron_runs(task_id, 1); });
  auto runs = co_await std::move(runs_work);
  std::optional<cron_task::CronRunRecord> newest;
  // At most one record was asked for, and the last one is taken. A task without records leaves
  // this empty, so its success and duration become null.
  if (!runs.empty()) newest = std::move(runs.back());
  co_return CommandResult(run_stats_value(*task, newest, next_ms));
}

boost::json::value optional_value(std::optional<std::int64_t> value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

}  // namespace

// Keys are held in the order they are assigned, so reordering these lines reorders the reply. With
// a newest record of ok true and duration 1200 and no next time, lastSuccess is true,
// lastDurationMs is 1200 and nextExecutionAt is null.
boost::json::value run_stats_value(Task const& task,
                                   std::optional<cron_task::CronRunRecord> const& newest,
                                   std::optional<std::int64_t> next_execution_ms) {
  boost::json::object stats;
  stats["executionCount"] = task.execution_count;
  stats["lastExecutedAt"] = optional_value(task.last_executed_at);
  stats["lastSuccess"] = newest ? boost::json::value(newest->ok) : boost::json::value(nullptr);
  stats["lastDurationMs"] =
      newest ? boost::json::value(newest->duration_ms) : boost::json::value(nullptr);
  // Despite the key's name this is the task's own stored status, not something asked of the
  // scheduler.
  stats["schedulerStatus"] = task_center::spelling(task.status);
  stats["sessionCount"] = task.session_ids.size();
  stats["nextExecutionAt"] = optional_value(next_execution_ms);
  return stats;
}

std::vector<framework::Command> query_commands() {
  return {framework::as_runtime_task("cmd_task_list", &cmd_task_list),
          framework::as_runtime_task("cmd_task_get", &cmd_task_get),
          framework::as_runtime_task("cmd_task_get_run_stats", &cmd_task_get_run_stats)};
}

}  // namespace quillop::task_board
