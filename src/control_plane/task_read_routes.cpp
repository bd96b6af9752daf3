/*
 * Joins the store's copy of a task with state that lives elsewhere: the execution the scheduler
 * reports, the document paths and the trigger state. The list route joins only executions, through
 * one map lookup per row, while the single-task view gathers all three and can fail on two of
 * them. Both handlers decode the query before looking at the store, so a malformed query gets its
 * own error even when no store is set.
 */
#include "control_plane/task_read_routes.hpp"

#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "task_center/task_inputs.hpp"
#include "task_center/task_views.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"
#include "task_trigger/trigger_state.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <unordered_map>
#include <utility>
#include <vector>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using task_center::Task;
using task_scheduler::TaskExecutionProjection;

// The document paths, looked up on the store's blocking pool (the optional ones are file
// checks).
boost::asio::awaitable<std::expected<task_center::TaskDocs, std::string>> docs_of(
    task_store::TaskStore const& store, std::string task_id) {
  // The id moves into the job, which therefore owns its text on the pool thread and borrows
  // nothing from this coroutine.
  auto work = store.context().runtime->spawn_blocking(
      [task_id = std::move(task_id)] { return task_store::build_task_docs(task_id); });
  co_return co_await std::move(work);
}

// With no projection, the single-task view leaves both its execution state and its execution error
// unset.
boost::asio::awaitable<std::optional<TaskExecutionProjection>> projection_of(
    TaskRouteContext const& context, std::string task_id) {
  // Without a scheduler nothing executes.
  if (!context.scheduler) co_return std::nullopt;
  co_return co_await context.scheduler->execution_projection(std::move(task_id));
}

}  // namespace

// The parts are awaited one after another, so they are not one snapshot: an execution may start or
// end between the store's copy of the task and the projection read here. The coroutine owns
// `task`, but `context` is a reference that must outlive every await.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> task_with_docs_value(
    TaskRouteContext const& context, Task task, DocsFailure on_docs_failure) {
  auto docs = co_await docs_of(*context.tasks, task.id);
  if (!docs) {
    if (on_docs_failure == DocsFailure::refuse)
      co_return std::unexpected("failed to build docs paths: " + docs.error());
    // From here `docs` holds a value on either path, which the unconditional `*docs` below relies
    // on.
    docs = task_center::TaskDocs{};
  }
  auto projection = co_await projection_of(context, task.id);
  std::optional<boost::json::value> trigger_state;
  // Other tasks skip this read and keep the field unset. A read error is a refusal whatever
  // `on_docs_failure` says, since that choice covers the paths alone.
  if (task_store::has_command_detector(task)) {
    auto state = co_await context.tasks->read_trigger_state(task.id);
    if (!state) co_return std::unexpected(std::move(state).error());
    trigger_state = task_trigger::trigger_state_value(*state);
  }
  // `task` is moved only here because each lookup above still needed its id.
  task_center::TaskWithDocs view{
      .task = std::move(task),
      .docs = std::move(*docs),
      .execution_state = projection ? std::optional(projection->state) : std::nullopt,
      .execution_error = projection ? projection->error : std::nullopt,
      .trigger_state = std::move(trigger_state),
  };
  co_return json::to_value(view);
}

boost::asio::awaitable<api::Answer> task_list_handler(TaskRouteContext const& context,
                                                      api::Request request) {
  auto query = api::read_query<TaskListQuery>(request);
  if (!query) co_return std::move(query).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);

  // A status text that names nothing parses to no filter, so it gives the store the same filter as
  // a request without "status".
  task_center::TaskListFilter filter{
      .workspace_id = std::move(query->workspace_id),
      .status = query->status ? parse_status_filter(*query->status) : std::nullopt,
      .tag = std::move(query->tag),
      .include_deleted =
          query->include_deleted ? std::optional(query->include_deleted->value) : std::nullopt,
      .include_managed = std::nullopt,
  };
  auto tasks = co_await context.tasks->list(std::move(filter));
  // One read of the executions for the whole list, after the store's copy.
  std::unordered_map<std::string, TaskExecutionProjection> executions;
  // Without a scheduler the map stays empty, every lookup below misses and the rows carry no
  // execution state.
  if (context.scheduler) executions = co_await context.scheduler->executing_snapshot();

  boost::json::array rows;
  rows.reserve(tasks.size());
  for (auto& task : tasks) {
    task_center::TaskProjection row{
        .task = std::move(task), .execution_state = std::nullopt, .execution_error = std::nullopt};
    // The key is taken from `row.task`, because `task` has already been moved from.
    if (auto found = executions.find(row.task.id); found != executions.end()) {
      row.execution_state = found->second.state;
      row.execution_error = found->second.error;
    }
    rows.push_back(json::to_value(row));
  }
  co_return task_success(boost::json::object{{"tasks", std::move(rows)}});
}

boost::asio::awaitable<api::Answer> task_get_handler(TaskRouteContext const& context,
                                                     api::Request request) {
  auto query = api::read_query<TaskGetQuery>(request);
  if (!query) co_return std::move(query).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);

  auto task = co_await context.tasks->get_ordinary(std::move(query->id));
  if (!task) co_return task_refusal(task.error());
  // Unlike the update route, which has a saved edit to report, a plain read refuses when the paths
  // cannot be built.
  auto view = co_await task_with_docs_value(context, std::move(*task), DocsFailure::refuse);
  if (!view) co_return task_refusal(view.error());
  co_return task_success(boost::json::object{{"task", std::move(*view)}});
}

}  // namespace quillop::control_plane
