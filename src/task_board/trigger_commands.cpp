/*
 * Handles the two trigger commands, from reading their arguments to shaping their answers. Each
 * handler reads its arguments first and ends with a command error at the first one that does not
 * read. Past that point they differ: validation still reports a problem as a command error, while
 * the test command turns a refusal into the same result type as a detector run, so both leave
 * through trigger_test_reply. trigger_commands ties the handlers to their names and to the way
 * they are run.
 */
#include "task_board/trigger_commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "task_center/task_trigger.hpp"
#include "task_center/trigger_validation.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/detector_check.hpp"
#include "task_scheduler/trigger_test.hpp"

namespace quillop::task_board {

namespace {

using framework::CommandCall;
using framework::CommandResult;
using task_trigger::DetectorRunResult;

CommandResult cmd_task_trigger_validate(CommandCall const& call) {
  auto const args = call.args();
  auto trigger = args.required<task_center::TaskTrigger>("trigger");
  if (!trigger) return framework::command_error(trigger.error());
  // A definition that reads well can still be rejected here, so the reply below is built only from
  // a trigger that passed both steps.
  if (auto valid = task_center::validate_task_trigger(*trigger); !valid)
    return framework::command_error(valid.error());
  // Parsed back from its own text so that the keys keep the order the record writes them in.
  return CommandResult(boost::json::parse(json::to_text(*trigger)));
}

// Wraps a code and a message in the failure type a detector run yields, so that the caller needs a
// single reply path for refused requests and failed runs.
DetectorRunResult refusal(std::string_view code, std::string message, runtime::Clock const& clock) {
  return std::unexpected(
      task_trigger::failure(std::string(code), std::move(message), 0, std::nullopt, clock));
}

// The call is taken by value because this is a coroutine: the copy lives in its frame, whereas a
// reference could dangle once the caller moves on during a co_await.
boost::asio::awaitable<CommandResult> cmd_task_trigger_test(CommandCall call) {
  auto const args = call.args();
  // Each of these values has two layers: the outer one says whether the argument could be read,
  // the inner one whether it was given. Hence `!task_id` is an error, but `!*task_id` merely means
  // absent.
  auto task_id = args.optional<std::string>("taskId");
  if (!task_id) co_return framework::command_error(task_id.error());
  auto owner_task_id = args.optional<std::string>("ownerTaskId");
  if (!owner_task_id) co_return framework::command_error(owner_task_id.error());
  auto trigger = args.optional<task_center::TaskTrigger>("trigger");
  if (!trigger) co_return framework::command_error(trigger.error());
  auto workspace_path = args.optional<std::string>("workspacePath");
  if (!workspace_path) co_return framework::command_error(workspace_path.error());
  auto checkpoint = args.optional<task_trigger::JsonObject>("checkpoint");
  if (!checkpoint) co_return framework::command_error(checkpoint.error());
  auto revision = args.optional<std::uint64_t>("checkpointRevision");
  if (!revision) co_return framework::command_error(revision.error());
  auto updated_at = args.optional<std::int64_t>("checkpointUpdatedAt");
  if (!updated_at) co_return framework::command_error(updated_at.error());

  auto scheduler = call.app.try_state<task_scheduler::TaskSchedulerController>();
  // The clock is picked before the scheduler is tested, because a refusal needs one even when
  // there is no scheduler.
  runtime::Clock const& clock = scheduler ? scheduler->core()->clock() : runtime::system_clock();
  DetectorRunResult result;
  if (!scheduler) {
    result =
        refusal(task_scheduler::kSchedulerUnavailable, "task scheduler not initialized", clock);
  } else if (*task_id && !*trigger && !*workspace_path) {
    // A saved task takes only its id along; ownerTaskId and the checkpoint arguments, if given
    // with it, are ignored and not refused.
    result = co_await scheduler->test_trigger(std::move(**task_id), std::nullopt);
  } else if (!*task_id && *trigger && *workspace_path) {
    // The owner, checkpoint and update time stay absent when not given, but a missing revision
    // becomes 0, so the scheduler cannot tell it from an explicit 0.
    task_scheduler::TriggerSpecTest test{.trigger = std::move(**trigger),
                                         .workspace_path = std::move(**workspace_path),
                                         .owner_task_id = std::move(*owner_task_id),
                                         .checkpoint = std::move(*checkpoint),
                                         .checkpoint_updated_at = *updated_at,
                                         .checkpoint_revision = revision->value_or(0)};
    result = co_await scheduler->test_trigger_spec(std::move(test));
  } else {
    // Reached by no selection, a mixed one or half of one: a taskId together with a trigger, for
    // example, or a trigger without its workspacePath.
    result = refusal(task_scheduler::kInvalidRequest,
                     "provide either taskId or trigger + workspacePath", clock);
  }
  co_return CommandResult(trigger_test_reply(result));
}

}  // namespace

boost::json::value trigger_test_reply(DetectorRunResult const& result) {
  boost::json::object reply;
  reply["ok"] = result.has_value();
  if (result)
    reply["result"] = json::to_value(*result);
  else
    reply["failure"] = json::to_value(result.error());
  return task_scheduler::with_sorted_keys(reply);
}

// The wrappers follow the handlers' kinds: validation is a plain function that holds its thread
// until it returns, while the test is a coroutine that can suspend during the detector run.
std::vector<framework::Command> trigger_commands() {
  // Validation looks at the file system (the program, the working folder).
  return {framework::on_blocking_pool("cmd_task_trigger_validate", &cmd_task_trigger_validate),
          framework::as_runtime_task("cmd_task_trigger_test", &cmd_task_trigger_test)};
}

}  // namespace quillop::task_board
