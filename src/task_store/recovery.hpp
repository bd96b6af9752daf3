#pragma once

// What start-up does before anyone can see the store: tasks that a crash left running or
// verifying have no live execution any more and are settled (left running, blocked, or
// stopped for the retired loop mode), and `lastScheduledAt` is filled in from
// `lastExecutedAt` where it is missing. After the store is built, trigger-state files that no
// task needs are removed. Neither step sends events or consults the transition table.

#include <cstdint>
#include <string_view>

#include "task_store/task_store.hpp"

namespace quillop::task_store {

// The comma is the ASCII one.
inline constexpr std::string_view kInterruptedRunMessage =
    "上次运行被应用重启中断,可重新派发以继续";
inline constexpr std::string_view kLoopRetiredMessage = "Legacy Loop tasks are retired";

// Settles every task of `tasks` (deleted ones too), stamping `now`. True when anything
// changed.
bool settle_interrupted_tasks(TaskMap& tasks, std::int64_t now);

// The start-up pass of construction: settles the map and, when it changed, rewrites the file
// (a failure is logged; memory keeps the settled tasks). Requires: the store is not shared yet.
void run_startup_recovery(TaskStore const& store, TaskMap& tasks);

// Deletes the trigger-state file of every task that is deleted or has no command detector;
// each outcome is logged per task, failures are left for the next start.
void clean_up_trigger_states(TaskStore const& store);

}  // namespace quillop::task_store
