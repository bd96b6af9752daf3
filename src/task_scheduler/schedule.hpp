#pragma once

// When a task is due: whether its schedule can fire at all, its next due time and whether
// its end conditions are met. Pure: they read the task and the `now` they are given.
//
// Due times are milliseconds since the Unix epoch (a `time::Instant` ends in 2262, and a later
// "dispatchAt" would leave its task running with no loop).

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "task_center/task.hpp"

namespace quillop::task_scheduler {

// "once": valid; "scheduled" needs "dispatchAt"; "recurring" with a cron expression needs it
// (as stored) to have a next fire time; "loop": "Legacy Loop tasks are retired".
std::expected<void, std::string> validate_task_schedule(task_center::Task const& task,
                                                        std::chrono::milliseconds now_ms);
// None: no further due time (not running, deleted). Any "dispatchAt" gives one, whatever its year.
std::expected<std::optional<std::chrono::milliseconds>, std::string> next_execution_at(
    task_center::Task const& task, std::chrono::milliseconds now_ms);
bool end_condition_reached(task_center::Task const& task, std::chrono::milliseconds now_ms);

}  // namespace quillop::task_scheduler
