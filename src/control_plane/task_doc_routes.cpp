#include "control_plane/task_doc_routes.hpp"

#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "runtime/runtime.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"

namespace quillop::control_plane {

namespace api = net::management_api;

boost::asio::awaitable<api::Answer> task_read_doc_handler(TaskRouteContext const& context,
                                                          api::Request request) {
  auto query = api::read_query<TaskReadDocQuery>(request);
  if (!query) co_return std::move(query).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  auto task = co_await context.tasks->get_ordinary(std::move(query->id));
  if (!task) co_return task_refusal(task.error());
  auto file_name = task_store::task_doc_filename(query->doc);
  if (!file_name) co_return task_refusal(file_name.error());
  auto folder = task_store::task_docs_dir(task->id);
  if (!folder) co_return task_refusal(folder.error());
  auto read = [folder = std::move(*folder), name = std::move(*file_name)] {
    return task_store::read_task_doc(folder, name);
  };
  auto text = co_await context.tasks->context().runtime->spawn_blocking(std::move(read));
  if (!text) co_return task_refusal(text.error());
  co_return task_success(boost::json::object{{"content", std::move(*text)}});
}

boost::asio::awaitable<api::Answer> task_write_doc_handler(TaskRouteContext const& context,
                                                           api::Request request) {
  auto input = api::read_json_body<TaskWriteDocRequest>(request);
  if (!input) co_return std::move(input).error();
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  auto file_name = task_store::task_doc_filename(input->doc);
  if (!file_name) co_return task_refusal(file_name.error());
  // The agents' documents are refused before the task is looked at.
  if (*file_name == "progress.md" || *file_name == "alignment.md")
    co_return task_refusal(*file_name +
                           " is not writable via this API (progress=agent-appended, "
                           "alignment=skill-written)");
  auto task = co_await context.tasks->get_ordinary(input->id);
  if (!task) co_return task_refusal(task.error());
  auto written = co_await context.tasks->write_doc(std::move(input->id), std::move(*file_name),
                                                   std::move(input->content));
  if (!written) co_return task_refusal(written.error());
  co_return task_success();
}

}  // namespace quillop::control_plane
