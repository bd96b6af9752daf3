#pragma once

// What scheduling reads of a task: the trigger it applies (`effective_trigger`), and the
// prompt a run sends to the task's session, by how the task came to be dispatched.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "task_center/task.hpp"
#include "task_center/task_trigger.hpp"

namespace quillop::task_store {

class TaskStore;

// The stored trigger, or the time trigger with the "always" detector when there is none.
task_center::TaskTrigger effective_trigger(task_center::Task const& task);

// True when the task's effective trigger decides through a detector program.
bool has_command_detector(task_center::Task const& task);

// The text of a run's turn: "执行任务：" + the trimmed "task.md" for a direct task,
// "/task-implement {id}" for an aligned one; an attached-session task cannot be dispatched.
// Reads one file, takes no lock.
std::expected<std::string, std::string> compose_dispatch_prompt(task_center::Task const& task);

// The same for the task `task_id` of `store`; none when there is no store or no such task.
// The file is read on the blocking pool, after the store's lock is released.
boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>>
build_dispatch_prompt(std::shared_ptr<TaskStore> store, std::string task_id);

}  // namespace quillop::task_store
