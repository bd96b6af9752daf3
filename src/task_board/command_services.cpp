/*
 * Looks up the task store and the scheduler in the application's managed state, giving callers an
 * empty pointer to test when one is not there, and turns a task into its JSON reply.
 */
#include "task_board/command_services.hpp"

#include "json/json.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_board {

std::shared_ptr<task_store::TaskStore> task_store_of(framework::AppHandle const& app) {
  return app.try_state<task_store::TaskStore>();
}

std::shared_ptr<task_scheduler::TaskSchedulerController> task_scheduler_of(
    framework::AppHandle const& app) {
  return app.try_state<task_scheduler::TaskSchedulerController>();
}

boost::json::value task_reply(task_center::Task const& task) {
  return json::to_value(task);
}

}  // namespace quillop::task_board
