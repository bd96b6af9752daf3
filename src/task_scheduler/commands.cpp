/*
 * Handlers for three scheduler commands that share one shape: read the required string "id", look
 * up the state the command needs, await one controller call and return its result as JSON. A
 * failure at any step ends the handler at once with a command error made from that step's error,
 * so no later step runs after it. The function at the end pairs each handler with the name it is
 * called by.
 */
#include "task_scheduler/commands.hpp"

#include <memory>
#include <string>

#include "task_scheduler/check_now.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler::commands {

namespace {

using framework::CommandCall;
using framework::CommandResult;

constexpr std::string_view kSchedulerNotInitialized = "task scheduler not initialized";

boost::asio::awaitable<CommandResult> cmd_task_run_now(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());

  // The store is asked before the scheduler because its answer decides whether this surface may
  // run the task at all. The task it returns serves only as that gate; trigger_now gets just the
  // id.
  auto store = call.app.try_state<task_store::TaskStore>();
  if (!store) co_return framework::command_error(kStoreNotInitialized);
  // Ordinary surfaces never run a system-managed job; the answer names why.
  auto ordinary = co_await store->get_ordinary(*id);
  if (!ordinary) co_return framework::command_error(ordinary.error());

  auto scheduler = call.app.try_state<TaskSchedulerController>();
  if (!scheduler) co_return framework::command_error(kSchedulerNotInitialized);
  auto result = co_await scheduler->trigger_now(*id);
  if (!result) co_return framework::command_error(result.error());
  co_return CommandResult(to_json(*result));
}

boost::asio::awaitable<CommandResult> cmd_task_check_now(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  auto scheduler = call.app.try_state<TaskSchedulerController>();
  if (!scheduler) co_return framework::command_error(kSchedulerNotInitialized);
  auto result = co_await scheduler->check_now(*id);
  if (!result) co_return framework::command_error(result.error());
  co_return CommandResult(to_json(*result));
}

// The reply is the bare trigger state, in the form the trigger module gives it, not an object
// built for this command.
boost::asio::awaitable<CommandResult> cmd_task_reset_checkpoint(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  auto scheduler = call.app.try_state<TaskSchedulerController>();
  if (!scheduler) co_return framework::command_error(kSchedulerNotInitialized);
  auto result = co_await scheduler->reset_checkpoint(*id);
  if (!result) co_return framework::command_error(result.error());
  co_return CommandResult(task_trigger::trigger_state_value(*result));
}

}  // namespace

std::vector<framework::Command> commands() {
  return {framework::as_runtime_task("cmd_task_run_now", &cmd_task_run_now),
          framework::as_runtime_task("cmd_task_check_now", &cmd_task_check_now),
          framework::as_runtime_task("cmd_task_reset_checkpoint", &cmd_task_reset_checkpoint)};
}

}  // namespace quillop::task_scheduler::commands
