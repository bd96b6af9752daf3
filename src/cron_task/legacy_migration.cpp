/*
 * Moves legacy rows into the task store one at a time and reports the rows that could not be
 * moved. The start-up function obtains the store link, loads rows and agents through blocking
 * jobs, and awaits migrate_one for each remaining row. That function finds or creates the task,
 * after which carry_over imports the execution state and then merges the run history. A row's
 * error is collected and does not stop the loop, while a missing link or an invalid legacy store
 * ends the work before any row is touched.
 */
#include "cron_task/legacy_migration.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "cron_task/legacy_upgrade.hpp"
#include "cron_task/run_records.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "time/rfc3339.hpp"

namespace quillop::legacy_upgrade {

namespace {

using cron_task::CronTask;
using task_center::Task;

// Searches the whole status history, not just the latest entry, so the mark of a migration is
// still found after later status changes.
bool has_migration_entry(Task const& task) {
  return std::ranges::any_of(task.status_history, [](task_center::StatusTransition const& change) {
    return change.source == task_center::TransitionSource::migration;
  });
}

// The row's execution state and run history, carried into `task_id`.
boost::asio::awaitable<std::expected<Task, std::string>> carry_over(runtime::Runtime& runtime,
                                                                    cron_task::TaskCenterLink& link,
                                                                    CronTask const& row,
                                                                    std::string task_id,
                                                                    cron_task::Timings timings) {
  // Stays empty for a row that has never run, which keeps "never" apart from a run at time zero.
  std::optional<std::int64_t> last_run;
  if (row.last_executed_at) last_run = time::unix_millis(*row.last_executed_at);
  // The state goes first: its failure fails the row, and the id it returns is the target of the
  // history merge.
  auto imported = co_await link.import_legacy_execution_state(task_id, last_run, row.session_id,
                                                              row.execution_count);
  if (!imported) co_return std::unexpected(std::move(imported).error());
  auto merged =
      co_await cron_task::migrate_cron_run_history(runtime, row.id, imported->id, timings);
  if (!merged)
    log::unified_log(log::LogLevel::warn, "[legacy-cron] run history migration failed " + row.id +
                                              " -> " + imported->id + ": " + merged.error());
  // Moved out only here, since the merge and its log line still read the id.
  co_return std::move(*imported);
}

}  // namespace

boost::asio::awaitable<std::expected<Task, std::string>> migrate_one(
    runtime::Runtime& runtime, cron_task::TaskCenterLink& link, CronTask const& row,
    std::vector<agent_config::AgentConfigEntry> const& agents, cron_task::Timings timings) {
  auto const workspace_id = workspace_id_for(row, agents);
  // The id is derived from the row alone, so a later launch looks up the same task. A row "a"
  // without a task id maps to task "a"; with task id "t" it maps to "t".
  std::string const task_id = row.task_id.value_or(row.id);

  if (auto found = co_await link.get(task_id)) {
    // A deleted task that came from this row keeps it migrated: the user removed it.
    if (found->deleted && (row.task_id || has_migration_entry(*found))) co_return std::move(*found);
    // Needs a task id in the row. A live task found merely under the row's own id, or a deleted
    // one with no tie to this row, falls through to the creation below under the same id.
    if (!found->deleted && row.task_id)
      co_return co_await carry_over(runtime, link, row, task_id, timings);
  }

  // An unmatched workspace still needs an id, so one is built from the row: row "7" gets
  // "legacy-7".
  auto planned = migration_input(row, workspace_id.value_or("legacy-" + row.id));
  if (!workspace_id) {
    // Overrides whatever migration_input decided, so even a finished or stopped row ends up
    // blocked with this note.
    planned.status = task_center::TaskStatus::blocked;
    planned.note = std::string(kUnregisteredWorkspaceNote);
  }
  auto created = co_await link.create_migrated_with_id(task_id, std::move(planned.input),
                                                       planned.status, std::move(planned.note));
  if (!created) co_return std::unexpected(std::move(created).error());
  co_return co_await carry_over(runtime, link, row, created->id, timings);
}

boost::asio::awaitable<std::expected<void, std::string>> migrate_legacy_crons_on_startup(
    MigrationContext context) {
  auto link = context.task_center.get();
  if (!link) co_return std::unexpected(std::string("task store not initialized"));
  // The first use of the manager reads the legacy file; the agents come from "config.json".
  auto loaded = context.runtime.spawn_blocking([&manager = context.manager] {
    auto& made = manager.get();
    return std::pair{made.legacy_error(), made.legacy_rows()};
  });
  auto [load_error, rows] = co_await std::move(loaded);
  if (load_error) co_return std::unexpected("legacy Cron store failed validation: " + *load_error);
  auto read_agents =
      context.runtime.spawn_blocking([] { return agent_config::read_agent_configs_from_disk(); });
  auto const agents = co_await std::move(read_agents);

  std::size_t migrated = 0;
  std::vector<std::string> failures;
  // The map keeps the rows in ascending id order.
  for (auto const& [id, row] : rows) {
    // A missing schedule is tested first, as the optional must not be dereferenced empty; such a
    // row is migrated. Loop rows count neither as migrated nor as failed: one Loop row, two
    // successes and one failure give a count of 2 and an error for 1.
    if (row.schedule && std::holds_alternative<cron_task::LoopSchedule>(*row.schedule)) {
      log::unified_log(log::LogLevel::info, "[legacy-cron] retired Loop row " + id);
      continue;
    }
    auto done = co_await migrate_one(context.runtime, *link, row, agents, context.timings);
    if (done) {
      ++migrated;
      continue;
    }
    log::unified_log(log::LogLevel::warn,
                     "[legacy-cron] failed to migrate " + id + ": " + done.error());
    failures.push_back(id + ": " + done.error());
  }
  if (migrated > 0)
    log::unified_log(log::LogLevel::info, "[legacy-cron] migrated " + std::to_string(migrated) +
                                              " row(s) into TaskStore");
  // Also the outcome when there are no rows at all or only Loop rows.
  if (failures.empty()) co_return std::expected<void, std::string>{};
  std::string joined;
  for (auto const& failure : failures) {
    // The separator goes only between entries: "a: x" and "b: y" become "a: x; b: y".
    if (!joined.empty()) joined += "; ";
    joined += failure;
  }
  co_return std::unexpected(
      std::to_string(failures.size()) +
      " legacy Cron row(s) remain read-only after migration failure: " + joined);
}

}  // namespace quillop::legacy_upgrade
