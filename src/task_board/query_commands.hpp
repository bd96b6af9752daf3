#pragma once

// The task board's reads: `cmd_task_list` (the rows of the board), `cmd_task_get` (one task
// with its document paths and live state) and `cmd_task_get_run_stats` (the run figures of
// one task). None of them changes anything.
//
// Each joins the store's copy of a task with the scheduler's live execution state, read one
// after the other and never together: the copies first, the states afterwards, so a row may
// show a state from a moment after its copy. A list reads the executions map once for all of
// its rows. Run statistics read only the store and the task's run file.
//
// Replies are JSON values whose members are held in the record's own order (the bridge
// writes them as held): a task's members first, then the view's.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "cron_task/run_records.hpp"
#include "framework/command.hpp"
#include "task_center/task.hpp"

namespace quillop::task_board {

// The run figures of `task`: its seven keys always written, null where a value is absent.
// `newest` is the task's newest run record, `next_execution_ms` its next due time.
boost::json::value run_stats_value(task_center::Task const& task,
                                   std::optional<cron_task::CronRunRecord> const& newest,
                                   std::optional<std::int64_t> next_execution_ms);

std::vector<framework::Command> query_commands();

}  // namespace quillop::task_board
