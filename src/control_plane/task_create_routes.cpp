#include "control_plane/task_create_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "log/logger.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/task_store.hpp"
#include "thought/thought_store.hpp"

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

// Links the new task to the thought it was made from, when there is a thought store and a
// thought to link; a failure is only logged.
boost::asio::awaitable<void> link_source_thought(TaskRouteContext const& context,
                                                 std::optional<std::string> thought_id,
                                                 std::string task_id) {
  if (!context.thoughts || !thought_id) co_return;
  auto linked = co_await context.thoughts->link_task(*thought_id, task_id);
  if (!linked)
    log::unified_log(log::LogLevel::warn, "[task] created " + task_id +
                                              " but thought link_task failed for thought " +
                                              *thought_id + ": " + linked.error());
}

api::Answer created_answer(task_center::Task const& task) {
  return task_success(boost::json::object{{"task", task.to_json_value()}});
}

}  // namespace

boost::asio::awaitable<api::Answer> task_create_direct_handler(TaskRouteContext const& context,
                                                               api::Request request) {
  auto input = api::read_json_body<task_center::TaskCreateDirectInput>(request);
  if (!input) co_return std::move(input).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  auto source_thought = input->source_thought_id;
  auto created = co_await context.tasks->create_direct(std::move(*input));
  if (!created) co_return task_refusal(created.error());
  co_await link_source_thought(context, std::move(source_thought), created->id);
  co_return created_answer(*created);
}

boost::asio::awaitable<api::Answer> task_create_from_alignment_handler(
    TaskRouteContext const& context, api::Request request) {
  auto input = api::read_json_body<task_center::TaskCreateFromAlignmentInput>(request);
  if (!input) co_return std::move(input).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  auto created = co_await context.tasks->create_from_alignment(std::move(*input));
  if (!created) co_return task_refusal(created.error());
  co_await link_source_thought(context, created->source_thought_id, created->id);
  co_return created_answer(*created);
}

}  // namespace quillop::control_plane
