#include "control_plane/task_edit_routes.hpp"

#include "control_plane/task_read_routes.hpp"
#include "json/json.hpp"
#include "task_center/task_inputs.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/task_store.hpp"
#include "thought/thought_store.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using task_center::Task;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

bool is_finished(TaskStatus status) {
  return status == TaskStatus::done || status == TaskStatus::blocked ||
         status == TaskStatus::stopped || status == TaskStatus::archived;
}

api::Answer task_answer(Task const& task) {
  return task_success(boost::json::object{{"task", json::to_value(task)}});
}

}  // namespace

boost::asio::awaitable<api::Answer> task_update_handler(TaskRouteContext const& context,
                                                        api::Request request) {
  auto input = api::read_json_body<task_center::TaskUpdateInput>(request);
  if (!input) co_return std::move(input).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  // The lookup runs before the lock; a task deleted in between is the store's to refuse.
  if (auto found = co_await context.tasks->get_ordinary(input->id); !found)
    co_return task_refusal(found.error());
  // `update` waits for the task's control lock and releases it as soon as the edit returns.
  auto edited = co_await context.tasks->update(std::move(*input));
  if (!edited) co_return task_refusal(edited.error());
  auto view = co_await task_with_docs_value(context, std::move(*edited), DocsFailure::empty_paths);
  if (!view) co_return task_refusal(view.error());
  co_return task_success(boost::json::object{{"task", std::move(*view)}});
}

boost::asio::awaitable<api::Answer> task_update_status_handler(TaskRouteContext const& context,
                                                               api::Request request) {
  auto input = api::read_json_body<TaskUpdateStatusApiRequest>(request);
  if (!input) co_return std::move(input).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);

  // Held from the lookup to the answer, so the shortcut's decision and the change see one
  // state of the task; released (leaving scope) before the answer is sent.
  std::vector<std::string> control_key{input->id};
  auto control = co_await context.tasks->context().task_control->acquire(std::move(control_key));
  auto task = co_await context.tasks->get_ordinary(input->id);
  if (!task) co_return task_refusal(task.error());

  if (input->status == TaskStatus::stopped && is_finished(task->status)) {
    if (context.scheduler) {
      auto stopped = co_await context.scheduler->stop_with_control_held(input->id, control);
      if (!stopped) co_return task_refusal(stopped.error());
    }
    co_return task_answer(*task);
  }

  task_store::TaskUpdateStatusInput change{
      .id = input->id,
      .status = input->status,
      .actor = input->actor,
      .source = input->source.value_or(TransitionSource::cli),
      .message = std::move(input->message),
  };
  auto changed =
      co_await context.tasks->update_status_with_task_control_held(std::move(change), control);
  if (!changed) co_return task_refusal(changed.error());
  boost::json::object members{{"task", json::to_value(*changed)}};
  // The store appends the transition it applied as the last entry of the history.
  if (!changed->status_history.empty())
    members["transition"] = json::to_value(changed->status_history.back());
  co_return task_success(std::move(members));
}

boost::asio::awaitable<api::Answer> task_append_session_handler(TaskRouteContext const& context,
                                                                api::Request request) {
  auto input = api::read_json_body<TaskAppendSessionApiRequest>(request);
  if (!input) co_return std::move(input).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  if (auto found = co_await context.tasks->get_ordinary(input->id); !found)
    co_return task_refusal(found.error());
  // The store takes the session locks (recomputing them until they match the task), appends,
  // releases every lock and only then announces an append.
  auto appended =
      co_await context.tasks->append_session(std::move(input->id), std::move(input->session_id));
  if (!appended) co_return task_refusal(appended.error());
  co_return task_answer(*appended);
}

boost::asio::awaitable<api::Answer> task_archive_handler(TaskRouteContext const& context,
                                                         api::Request request) {
  auto input = api::read_json_body<TaskArchiveApiRequest>(request);
  if (!input) co_return std::move(input).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  if (auto found = co_await context.tasks->get_ordinary(input->id); !found)
    co_return task_refusal(found.error());
  task_store::TaskUpdateStatusInput change{
      .id = std::move(input->id),
      .status = TaskStatus::archived,
      .actor = TransitionActor::user,
      .source = TransitionSource::ui,
      .message = std::move(input->message),
  };
  // Takes and releases the task's control lock around the transition.
  auto archived = co_await context.tasks->update_status(std::move(change));
  if (!archived) co_return task_refusal(archived.error());
  co_return task_answer(*archived);
}

boost::asio::awaitable<api::Answer> task_delete_handler(TaskRouteContext const& context,
                                                        api::Request request) {
  auto input = api::read_json_body<TaskDeleteApiRequest>(request);
  if (!input) co_return std::move(input).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  auto task = co_await context.tasks->get_ordinary(input->id);
  if (!task) co_return task_refusal(task.error());
  auto source_thought = std::move(task->source_thought_id);

  // The store's deletion takes and releases the task's control lock itself.
  if (auto removed = co_await context.tasks->remove(input->id); !removed)
    co_return task_refusal(removed.error());

  // Only now, with every task lock released, is the thought store's lock taken. A thought
  // that cannot be rewritten keeps the id on disk and in memory; the task stays deleted.
  if (context.thoughts && source_thought) {
    auto unlinked =
        co_await context.thoughts->unlink_task(std::move(*source_thought), std::move(input->id));
    (void)unlinked;
  }
  co_return task_success();
}

}  // namespace quillop::control_plane
