#include "control_plane/task_trigger_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_center/trigger_validation.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/trigger_test.hpp"
#include "task_store/task_store.hpp"

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using task_trigger::DetectorRunResult;

// The runtime whose blocking pool the routes may use: the scheduler's or the store's; none
// when neither exists.
runtime::Runtime* runtime_of(TaskRouteContext const& context) {
  if (context.scheduler) return &context.scheduler->core()->runtime();
  if (context.tasks) return context.tasks->context().runtime;
  return nullptr;
}

std::optional<task_trigger::JsonObject> object_of(CheckpointOverride const& checkpoint) {
  if (checkpoint.kind != CheckpointOverride::Kind::object) return std::nullopt;
  task_trigger::JsonObject out;
  for (auto const& member : checkpoint.value)
    out.insert_or_assign(std::string(member.key()), member.value());
  return out;
}

task_scheduler::CheckpointOverride override_of(CheckpointOverride const& checkpoint) {
  if (checkpoint.kind == CheckpointOverride::Kind::absent) return std::nullopt;
  return std::optional<task_trigger::JsonObject>(object_of(checkpoint));
}

api::Answer test_answer(DetectorRunResult const& result) {
  if (result) return task_success(boost::json::object{{"result", json::to_value(*result)}});
  // A refusal that carries its record: the envelope's keys, sorted, around it.
  return api::json_answer(
      boost::json::value(boost::json::object{{"error", result.error().error.message},
                                             {"ok", false},
                                             {"result", json::to_value(result.error())}}));
}

}  // namespace

boost::asio::awaitable<api::Answer> task_trigger_validate_handler(TaskRouteContext const& context,
                                                                  api::Request request) {
  auto input = api::read_json_body<TaskTriggerValidateRequest>(request);
  if (!input) co_return std::move(input).error();
  // The rules look at the file system (the program, the working folder).
  auto const validate = [trigger = input->trigger] {
    return task_center::validate_task_trigger(trigger);
  };
  std::expected<void, std::string> valid;
  if (auto* runtime = runtime_of(context))
    valid = co_await runtime->spawn_blocking(validate);
  else
    valid = validate();
  if (!valid) co_return task_refusal(valid.error());
  co_return task_success(boost::json::object{{"trigger", json::to_value(input->trigger)}});
}

boost::asio::awaitable<api::Answer> task_trigger_test_handler(TaskRouteContext const& context,
                                                              api::Request request) {
  auto input = api::read_json_body<TaskTriggerTestRequest>(request);
  if (!input) co_return std::move(input).error();
  bool const task_test = input->task_id && !input->trigger && !input->workspace_path;
  bool const spec_test = !input->task_id && input->trigger && input->workspace_path;
  if (!task_test && !spec_test)
    co_return task_refusal("provide either taskId or trigger + workspacePath");
  auto scheduler = context.scheduler;
  if (!scheduler) {
    runtime::Clock const& clock = context.clock ? *context.clock : runtime::system_clock();
    co_return test_answer(std::unexpected(
        task_trigger::failure(std::string(task_scheduler::kSchedulerUnavailable),
                              "task scheduler app handle is unavailable", 0, std::nullopt, clock)));
  }

  // On a task of its own, so that a caller who leaves can abandon it: its end sets the
  // detector's cancel flag and the claim is settled by the run it started.
  auto test = task_test ? scheduler->test_trigger(std::move(*input->task_id),
                                                  override_of(input->checkpoint))
                        : scheduler->test_trigger_spec(task_scheduler::TriggerSpecTest{
                              .trigger = std::move(*input->trigger),
                              .workspace_path = std::move(*input->workspace_path),
                              .owner_task_id = std::nullopt,
                              .checkpoint = object_of(input->checkpoint),
                              .checkpoint_updated_at = std::nullopt,
                              .checkpoint_revision = 0});
  auto work = scheduler->core()->runtime().spawn(std::move(test));
  std::optional<api::DisconnectNotice::Subscription> gone;
  if (request.disconnect)
    gone.emplace(request.disconnect->on_disconnect([&work] { work.abort(); }));
  auto joined = co_await work.join();
  if (!joined) {
    // Only a caller who left, or a stopping runtime, ends the test this way; the answer goes
    // nowhere then, but it is what happened.
    runtime::Clock const& clock = scheduler->core()->clock();
    co_return test_answer(std::unexpected(task_trigger::failure(
        "detector_canceled", "the caller left before the test ended", 0, std::nullopt, clock)));
  }
  co_return test_answer(*joined);
}

}  // namespace quillop::control_plane
