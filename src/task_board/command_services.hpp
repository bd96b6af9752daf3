#pragma once

// What the task board's commands find in the application's managed state, and the reply
// form of a task they share.
//
// The store is required: without it a command answers "task store not initialized". The
// scheduler is optional: an application without one has no execution in progress, so the
// reads show none and a stop has nothing to end.

#include <memory>
#include <string_view>

#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "task_center/task.hpp"

namespace quillop::task_scheduler {
class TaskSchedulerController;
}
namespace quillop::task_store {
class TaskStore;
}

namespace quillop::task_board {

inline constexpr std::string_view kStoreUnavailable = "task store not initialized";

std::shared_ptr<task_store::TaskStore> task_store_of(framework::AppHandle const& app);
std::shared_ptr<task_scheduler::TaskSchedulerController> task_scheduler_of(
    framework::AppHandle const& app);

// The task as a line of "tasks.jsonl" has it, members held in declaration order.
boost::json::value task_reply(task_center::Task const& task);

}  // namespace quillop::task_board
