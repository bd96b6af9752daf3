/*
 * Answers the cron queries that change nothing, from the task list, the scheduler's executions and
 * the run records. List and status both start from `visible_tasks`, so they apply the same rule
 * for which tasks count, and a missing manager reads as an empty store. Runs instead goes through
 * `get_ordinary_cron_task`, because it names one task and has to refuse an unknown or managed one.
 */
#include "control_plane/cron_read_routes.hpp"

#include "cron_task/manager.hpp"
#include "cron_task/run_records.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "task_scheduler/controller.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using cron_task::CronTask;

constexpr std::uint64_t kDefaultRunLimit = 20;

// The tasks both routes look at: the workspace's or all, managed scheduled jobs left out.
boost::asio::awaitable<std::vector<CronTask>> visible_tasks(CronRouteContext const& context,
                                                            std::optional<std::string> workspace) {
  auto* manager = co_await cron_manager(context);
  if (manager == nullptr) co_return std::vector<CronTask>{};
  std::vector<CronTask> tasks;
  if (workspace)
    tasks = co_await manager->get_tasks_for_workspace(std::move(*workspace));
  else
    tasks = co_await manager->get_all_tasks();
  // Filtering comes last, so managed jobs are dropped from the workspace listing and the full
  // listing alike.
  co_return cron_task::hide_managed_jobs(std::move(tasks));
}

boost::asio::awaitable<std::unordered_set<std::string>> executing_ids(
    CronRouteContext const& context) {
  std::unordered_set<std::string> ids;
  // Without a scheduler nothing executes.
  if (!context.scheduler) co_return ids;
  auto executions = co_await context.scheduler->executing_snapshot();
  ids.reserve(executions.size());
  for (auto& [id, execution] : executions) ids.insert(id);
  co_return ids;
}

}  // namespace

boost::asio::awaitable<api::Answer> list_cron_handler(CronRouteContext const& context,
                                                      api::Request request) {
  auto query = api::read_query<ListCronQuery>(request);
  if (!query) co_return std::move(query).error();
  auto tasks = co_await visible_tasks(context, std::move(query->workspace_path));
  // A second, separate read after the list: a row may show a moment just after it.
  auto const executing = co_await executing_ids(context);
  boost::json::array rows;
  rows.reserve(tasks.size());
  for (auto const& row : cron_summaries(std::move(tasks), executing))
    rows.emplace_back(cron_summary_value(row));
  co_return cron_success(boost::json::object{{"tasks", std::move(rows)}});
}

boost::asio::awaitable<api::Answer> status_cron_handler(CronRouteContext const& context,
                                                        api::Request request) {
  auto query = api::read_query<StatusQuery>(request);
  if (!query) co_return std::move(query).error();
  auto const tasks = co_await visible_tasks(context, std::move(query->workspace_path));

  // One pass collects all the totals; `last` and `next` stay empty until some task supplies a
  // value, and an empty one is answered as null.
  std::size_t running = 0;
  std::optional<time::UtcDateTime> last;
  // Due times are compared as text, which follows the order of time only when the texts share one
  // format and offset: "T09:00" sorts before "T10:30", but "T9:00" would sort after it.
  std::optional<std::string> next;
  for (auto const& task : tasks) {
    // Counts the stored status, not the scheduler's live executions, so the number can differ from
    // the rows the list marks as executing.
    if (task.status == cron_task::TaskStatus::running) ++running;
    if (task.last_executed_at && (!last || *task.last_executed_at > *last))
      last = task.last_executed_at;
    // Of equal texts the first is kept.
    if (task.next_execution_at && (!next || *task.next_execution_at < *next))
      next = task.next_execution_at;
  }
  // Formatted with Z here, unlike the times in the list's rows, for which `cron_time_text` writes
  // a numeric offset.
  boost::json::value last_text = nullptr;
  if (last)
    last_text =
        time::format_rfc3339_utc(*last, time::UtcDesignator::z, time::FractionDigits::fewest);
  boost::json::value next_text = nullptr;
  if (next) next_text = std::move(*next);
  co_return cron_success(boost::json::object{{"lastExecutedAt", std::move(last_text)},
                                             {"nextExecutionAt", std::move(next_text)},
                                             {"runningTasks", running},
                                             {"totalTasks", tasks.size()}});
}

boost::asio::awaitable<api::Answer> runs_cron_handler(CronRouteContext const& context,
                                                      api::Request request) {
  auto query = api::read_query<RunsQuery>(request);
  if (!query) co_return std::move(query).error();
  auto* manager = co_await cron_manager(context);
  auto ordinary = co_await get_ordinary_cron_task(manager, query->task_id);
  if (!ordinary) {
    if (ordinary.error() == cron_task::kManagedJobRefusal) co_return managed_json_response();
    co_return cron_refusal(ordinary.error());
  }
  // Only a missing limit takes the default; a limit of 0 is passed on as 0.
  std::uint64_t const asked = query->limit ? query->limit->value : kDefaultRunLimit;
  // The reader caps the count at 100 itself; the cast only keeps a huge limit huge.
  auto const limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(asked, std::numeric_limits<std::size_t>::max()));
  // The closure owns the id and the limit, because it runs on the blocking pool and should not
  // refer to this frame. The id is moved, so `query->task_id` is not to be used after this.
  auto read = context.runtime->spawn_blocking(
      [id = std::move(query->task_id), limit] { return cron_task::read_cron_runs(id, limit); });
  auto records = co_await std::move(read);
  boost::json::array runs;
  runs.reserve(records.size());
  for (auto const& record : records) runs.push_back(json::to_value(record));
  co_return cron_success(boost::json::object{{"runs", std::move(runs)}});
}

}  // namespace quillop::control_plane
