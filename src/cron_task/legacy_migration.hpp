#pragma once

// The start-up move of the legacy "cron_tasks.json" rows into the task center: each row that
// is not a retired Loop row becomes (or is recognised again as) a task under its kept id,
// with its execution state and run history carried over. The legacy file is only read, so a
// row that fails is tried again at the next launch, and one already moved is found again and
// counted without a second task.
//
// Thread-safety: call from a task of the runtime; rows are handled one after another.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_config/agent_config.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/task_center_link.hpp"
#include "cron_task/timings.hpp"
#include "cron_task/types.hpp"
#include "task_center/task.hpp"

namespace quillop::runtime {
class Runtime;
}

namespace quillop::legacy_upgrade {

// The status note of a task whose row names a workspace no agent has any more.
inline constexpr std::string_view kUnregisteredWorkspaceNote =
    "Legacy Cron workspace is no longer registered; select a workspace before rerun";

struct MigrationContext {
  runtime::Runtime& runtime;
  cron_task::TaskCenterHandle& task_center;
  cron_task::CronTaskManagerCell& manager;
  cron_task::Timings timings;  // of the run-history merge's lock
};

// One row (not a Loop row): the task that now stands for it, or why it could not be made.
// A failed run-history merge is logged at WARN and does not fail the row.
boost::asio::awaitable<std::expected<task_center::Task, std::string>> migrate_one(
    runtime::Runtime& runtime, cron_task::TaskCenterLink& link, cron_task::CronTask const& row,
    std::vector<agent_config::AgentConfigEntry> const& agents, cron_task::Timings timings);

// Every legacy row, in ascending id order. Logs each retired Loop row and each failed row,
// then the count of migrated rows; the error names every row that failed. Fails at once while
// no store is linked or the legacy store did not validate.
boost::asio::awaitable<std::expected<void, std::string>> migrate_legacy_crons_on_startup(
    MigrationContext context);

}  // namespace quillop::legacy_upgrade
