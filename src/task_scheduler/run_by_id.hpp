#pragma once

// Starting a task that waits in "todo": one service for every caller (the run and rerun
// routes, the cron start and edit commands, the cron manager, the memory jobs). Under the
// task's control lock it checks the task, records "todo" -> "running" and arms its loop;
// when the scheduler refuses to arm it, the task is moved on to "blocked" and the caller gets
// the scheduler's reason. It dispatches no turn itself: the armed loop decides when.
//
// Thread-safety: runs on the runtime; every call takes what it needs from the scheduler.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "task_center/task.hpp"
#include "task_scheduler/executions.hpp"

namespace quillop::task_scheduler {

class TaskSchedulerController;

// The refusal of a lifecycle request that finds the task's control lock held.
std::string control_busy_text(std::string const& task_id);

// Requires: `control` is the held task-control lock of `task_id`, kept until the call ends.
// The task as stored after "todo" -> "running"; otherwise, with nothing changed: "task store
// not initialized", "task not found", "task is in state '<status>'; use 'quillop task rerun
// <id>' to re-dispatch it", an unresolved execution, the schedule's refusal, or the store's
// refusal of the move. A failed arming moves the task to "blocked" first and answers the
// scheduler's text.
boost::asio::awaitable<std::expected<task_center::Task, std::string>> run_task_by_id_with_control(
    TaskSchedulerController& scheduler, std::string task_id, LifecycleGuard const& control);

// The same, taking the control lock only if it is free (`control_busy_text` at once when not).
boost::asio::awaitable<std::expected<task_center::Task, std::string>> run_task_by_id(
    TaskSchedulerController& scheduler, std::string task_id);

}  // namespace quillop::task_scheduler
