/*
 * Answers the interface's goal commands by decoding the arguments, fetching the manager or
 * scheduler from the application's goal service, and passing the work on to them. Goals come back
 * as JSON views and failures as command errors with their text. The lifecycle snapshot differs: it
 * merges the task store with the goals into one count and one set of session ids. Handlers share
 * no state of their own, and the table at the end is how they are reached.
 */
#include "session_goal/commands.hpp"

#include "json/json.hpp"
#include "session_goal/continuation.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/service.hpp"
#include "session_goal/user_control.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/task_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <memory>
#include <set>
#include <string>

namespace quillop::session_goal {

namespace {

using framework::CommandCall;
using framework::CommandResult;

// Given both when the application has no goal service and when the service hands back a null
// manager or scheduler.
constexpr std::string_view kManagerUnavailable = "Session goal manager is not available";

// The application's goal manager, built on first use; null when the application keeps no goal
// service.
boost::asio::awaitable<std::shared_ptr<SessionGoalManager>> manager_of(CommandCall const& call) {
  auto service = call.app.try_state<SessionGoalService>();
  if (!service) co_return nullptr;
  co_return co_await service->manager();
}

// Like manager_of, null without a goal service; creating a goal needs the scheduler, while the
// other goal commands work on the manager.
boost::asio::awaitable<std::shared_ptr<GoalScheduler>> scheduler_of(CommandCall const& call) {
  auto service = call.app.try_state<SessionGoalService>();
  if (!service) co_return nullptr;
  co_return co_await service->scheduler();
}

// The view in the record's own key order, as the interface reads it (the bridge writes
// members in the order they are held).
boost::json::value ordered_view(SessionGoal const& goal) {
  return json::to_value(goal.view());
}

// The one place where a goal result becomes an answer, so the commands that use it report errors
// and goals in the same form.
CommandResult goal_answer(GoalResult<SessionGoal> const& result) {
  if (!result) return framework::command_error(result.error().text());
  return CommandResult(ordered_view(*result));
}

// The arguments are decoded before the service is asked, so a malformed call gets its argument
// error even without a goal service and does not cause the manager to be built. The other commands
// with arguments keep this order.
boost::asio::awaitable<CommandResult> cmd_create_session_goal(CommandCall call) {
  auto config = call.args().required<SessionGoalConfig>("config");
  if (!config) co_return framework::command_error(config.error());
  auto scheduler = co_await scheduler_of(call);
  if (!scheduler) co_return framework::command_error(kManagerUnavailable);
  // The local shared pointer keeps the scheduler alive while the work, which was given only a
  // reference to it, is awaited.
  auto work = create_goal_waiting_for_turn(*scheduler, std::move(*config));
  co_return goal_answer(co_await std::move(work));
}

boost::asio::awaitable<CommandResult> cmd_get_session_goal(CommandCall call) {
  auto const args = call.args();
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) co_return framework::command_error(session_id.error());
  // Two layers: the outer one fails when the argument cannot be decoded, the inner one is empty
  // when the argument was left out. Only the first is an error.
  auto workspace_path = args.optional<std::string>("workspacePath");
  if (!workspace_path) co_return framework::command_error(workspace_path.error());
  auto include_terminal = args.optional<bool>("includeTerminal");
  if (!include_terminal) co_return framework::command_error(include_terminal.error());
  auto manager = co_await manager_of(call);
  if (!manager) co_return framework::command_error(kManagerUnavailable);

  // Terminal goals are left out unless the caller asks for them: an absent flag counts as false.
  auto const include =
      include_terminal->value_or(false) ? IncludeTerminal::yes : IncludeTerminal::no;
  auto work = manager->get_for_session(std::move(*session_id), std::move(*workspace_path), include);
  auto found = co_await std::move(work);
  if (!found) co_return framework::command_error(found.error().text());
  // A session without a goal is a successful answer of JSON null, which the interface can tell
  // from a failed lookup.
  if (!*found) co_return CommandResult(boost::json::value(nullptr));
  co_return CommandResult(ordered_view(**found));
}

boost::asio::awaitable<CommandResult> cmd_pause_session_goal(CommandCall call) {
  auto goal_id = call.args().required<std::string>("goalId");
  if (!goal_id) co_return framework::command_error(goal_id.error());
  auto manager = co_await manager_of(call);
  if (!manager) co_return framework::command_error(kManagerUnavailable);
  // Goes beyond the plain pause_goal that the agent's objective change falls back on: this one
  // also stops the work.
  auto work = pause_goal_and_stop(*manager, std::move(*goal_id));
  co_return goal_answer(co_await std::move(work));
}

boost::asio::awaitable<CommandResult> cmd_resume_session_goal(CommandCall call) {
  auto goal_id = call.args().required<std::string>("goalId");
  if (!goal_id) co_return framework::command_error(goal_id.error());
  auto manager = co_await manager_of(call);
  if (!manager) co_return framework::command_error(kManagerUnavailable);
  auto work = resume_goal(*manager, std::move(*goal_id));
  co_return goal_answer(co_await std::move(work));
}

// Although the status is an argument, canceled is the only value that gets through; any other
// GoalStatus decodes and is then refused.
boost::asio::awaitable<CommandResult> cmd_mark_session_goal_terminal(CommandCall call) {
  auto const args = call.args();
  auto goal_id = args.required<std::string>("goalId");
  if (!goal_id) co_return framework::command_error(goal_id.error());
  auto status = args.required<GoalStatus>("status");
  if (!status) co_return framework::command_error(status.error());
  auto reason = args.optional<std::string>("reason");
  if (!reason) co_return framework::command_error(reason.error());
  // The model ends goals as complete or blocked through the management API; the user only
  // cancels, and is told so before the goal is even read.
  if (*status != GoalStatus::canceled)
    co_return framework::command_error("User Goal control may only cancel the Goal");
  auto manager = co_await manager_of(call);
  if (!manager) co_return framework::command_error(kManagerUnavailable);
  auto work = manager->cancel_goal_and_stop(std::move(*goal_id), std::move(*reason));
  co_return goal_answer(co_await std::move(work));
}

// Counts running work and collects the sessions tied to it. A running task preselected for "s1"
// with session ids "s1" and "s2", plus an active goal with a turn in "s2", gives a count of 2 and
// the ids "s1" and "s2": the count adds tasks and goals, while the set merges repeated sessions.
boost::asio::awaitable<CommandResult> cmd_get_user_scheduler_lifecycle_snapshot(CommandCall call) {
  std::uint64_t running = 0;
  std::set<std::string> protected_sessions;  // ascending byte order

  // An application without a task store just contributes no tasks, whereas a missing goal manager
  // below fails the whole command.
  if (auto store = call.app.try_state<task_store::TaskStore>()) {
    auto listing = store->list(task_center::TaskListFilter{});
    auto tasks = co_await std::move(listing);
    for (auto const& task : tasks) {
      // Tasks in any other status add neither to the count nor to the protected sessions.
      if (task.status != task_center::TaskStatus::running) continue;
      ++running;
      // Kept apart from session_ids because the preselected session need not be listed there; the
      // set absorbs the duplicate when it is.
      if (task.preselected_session_id) protected_sessions.insert(*task.preselected_session_id);
      protected_sessions.insert(task.session_ids.begin(), task.session_ids.end());
    }
  }

  auto manager = co_await manager_of(call);
  if (!manager) co_return framework::command_error(kManagerUnavailable);
  auto snapshot = co_await manager->startup_snapshot();
  // No partial answer is given: with the goals unknown, the sessions gathered from tasks alone
  // would look like the full list.
  if (!snapshot) co_return framework::command_error(snapshot.error().text());
  for (auto const& goal : *snapshot) {
    if (goal.status == GoalStatus::active) ++running;
    // Wider than the count above: a goal that is not active still protects its session while it is
    // unfinished, and so does a finished one whose turn is still recorded.
    if (is_unfinished(goal.status) || goal.current_turn) protected_sessions.insert(goal.session_id);
  }

  // Filled from the ordered set, so the same sessions come out in the same order on each call.
  boost::json::array ids;
  for (auto const& id : protected_sessions) ids.emplace_back(id);
  boost::json::object answer;
  answer["runningTaskCount"] = running;
  answer["protectedSessionIds"] = std::move(ids);
  co_return CommandResult(std::move(answer));
}

// The names are what callers invoke, so renaming one here breaks the interface's call. A new
// handler must be added to this table to be part of what commands() returns.
constexpr std::array kCommands{
    framework::as_runtime_task("cmd_create_session_goal", &cmd_create_session_goal),
    framework::as_runtime_task("cmd_get_session_goal", &cmd_get_session_goal),
    framework::as_runtime_task("cmd_pause_session_goal", &cmd_pause_session_goal),
    framework::as_runtime_task("cmd_resume_session_goal", &cmd_resume_session_goal),
    framework::as_runtime_task("cmd_mark_session_goal_terminal", &cmd_mark_session_goal_terminal),
    framework::as_runtime_task("cmd_get_user_scheduler_lifecycle_snapshot",
                               &cmd_get_user_scheduler_lifecycle_snapshot),
};

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run.
std::span<framework::Command const> commands() {
  return kCommands;
}

}  // namespace quillop::session_goal
