/*
 * Holds what the cron routes share: the wire records of their requests, access to the manager, the
 * check that a task may be acted on, and the shapes of rows and answers. A handler for one task
 * decodes its input, obtains the manager, passes it to `get_ordinary_cron_task`, and ends in one
 * of the answer builders. Tasks become rows in two steps, `CronTaskSummary::from` for the values
 * and `cron_summary_value` for the JSON.
 */
#include "control_plane/cron_route_frame.hpp"

#include "cron_task/manager.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "task_center/task_enums.hpp"

#include <utility>
#include <variant>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

api::Answer sorted_object(boost::json::object object) {
  return api::json_answer(boost::json::value(std::move(object)));
}

// Keeps the key in the object with an explicit null when there is no value; members that should
// vanish instead are tested by the caller.
template <class T>
boost::json::value optional_value(std::optional<T> const& value) {
  if (!value) return nullptr;
  return boost::json::value(*value);
}

}  // namespace

json::Record<CreateCronRequest> const& json_record(std::type_identity<CreateCronRequest>) {
  using R = CreateCronRequest;
  // Built once on first use and then shared by reference. A request must carry `message` and
  // `workspacePath`; the other keys may be left out.
  static auto const record = json::Record<R>("CreateCronRequest")
                                 .optional("name", &R::name)
                                 .optional("schedule", &R::schedule)
                                 .required("message", &R::message)
                                 .optional("sessionTarget", &R::session_target)
                                 .required("workspacePath", &R::workspace_path)
                                 .optional("model", &R::model)
                                 .optional("permissionMode", &R::permission_mode)
                                 .optional("providerEnv", &R::provider_env)
                                 .optional("providerId", &R::provider_id)
                                 .optional("providerIntent", &R::provider_intent)
                                 .optional("runtime", &R::runtime)
                                 .optional("runtimeConfig", &R::runtime_config)
                                 .optional("intervalMinutes", &R::interval_minutes);
  return record;
}

json::Record<UpdateCronRequest> const& json_record(std::type_identity<UpdateCronRequest>) {
  using R = UpdateCronRequest;
  static auto const record = json::Record<R>("UpdateCronRequest")
                                 .required("taskId", &R::task_id)
                                 .required("patch", &R::patch);
  return record;
}

json::Record<ListCronQuery> const& json_record(std::type_identity<ListCronQuery>) {
  static auto const record = json::Record<ListCronQuery>("ListCronQuery")
                                 .optional("workspacePath", &ListCronQuery::workspace_path);
  return record;
}

json::Record<RunsQuery> const& json_record(std::type_identity<RunsQuery>) {
  static auto const record = json::Record<RunsQuery>("RunsQuery")
                                 .required("taskId", &RunsQuery::task_id)
                                 .optional("limit", &RunsQuery::limit);
  return record;
}

boost::asio::awaitable<cron_task::CronTaskManager*> cron_manager(CronRouteContext const& context) {
  if (!context.cron) co_return nullptr;
  // The closure holds its own copy of the cell handle, so the work on the pool does not depend on
  // this frame. The pointer it returns refers to what the cell hands out and is not the caller's
  // to free.
  auto cell = context.cron;
  auto made = context.runtime->spawn_blocking([cell] { return &cell->get(); });
  co_return co_await std::move(made);
}

// Success implies a non-null manager, which the handlers rely on. A missing manager and an unknown
// id give the same text. The id is taken by value, so the caller's string may be moved or changed
// while this is suspended.
boost::asio::awaitable<std::expected<cron_task::CronTask, std::string>> get_ordinary_cron_task(
    cron_task::CronTaskManager* manager, std::string id) {
  if (manager == nullptr) co_return std::unexpected("Task not found: " + id);
  auto found = co_await manager->get_task(id);
  if (!found) co_return std::unexpected("Task not found: " + id);
  if (cron_task::is_managed_job(*found))
    co_return std::unexpected(std::string(cron_task::kManagedJobRefusal));
  // Reached only for a task that is not managed, so a managed job with a loop schedule gets the
  // managed refusal and not this one.
  if (found->schedule && std::holds_alternative<cron_task::LoopSchedule>(*found->schedule))
    co_return std::unexpected(std::string(kLegacyLoopRefusal));
  co_return std::move(*found);
}

std::string cron_time_text(time::UtcDateTime value) {
  return time::format_rfc3339_utc(value, time::UtcDesignator::numeric,
                                  time::FractionDigits::fewest);
}

// Consumes the task, moving its strings out. `currently_executing` is not set here, because the
// task record alone does not supply it; `cron_summaries` fills it in.
CronTaskSummary CronTaskSummary::from(cron_task::CronTask task) {
  CronTaskSummary out;
  out.id = std::move(task.id);
  out.name = std::move(task.name);
  out.prompt = std::move(task.prompt);
  out.status = task.status == cron_task::TaskStatus::running ? "running" : "stopped";
  out.schedule = std::move(task.schedule);
  out.interval_minutes = task.interval_minutes;
  out.execution_count = task.execution_count;
  if (task.last_executed_at) out.last_executed_at = cron_time_text(*task.last_executed_at);
  out.created_at = cron_time_text(task.created_at);
  out.next_execution_at = std::move(task.next_execution_at);
  out.last_run_ok = task.last_run_ok;
  out.last_run_duration_ms = task.last_run_duration_ms;
  out.managed_kind = std::move(task.managed_kind);
  return out;
}

boost::json::object cron_summary_value(CronTaskSummary const& summary) {
  // Inserted in ascending byte order, so the object is already the sorted map.
  boost::json::object out;
  // Room for the largest row: nine members are always written and five only under a condition.
  out.reserve(14);
  out.emplace("createdAt", summary.created_at);
  if (summary.currently_executing) out.emplace("currentlyExecuting", true);
  out.emplace("executionCount", summary.execution_count);
  out.emplace("id", summary.id);
  out.emplace("intervalMinutes", summary.interval_minutes);
  // Two forms of absence are kept apart: `lastExecutedAt`, `name` and `schedule` appear as null,
  // while the last run's result and duration, `managedKind` and `nextExecutionAt` are left out.
  out.emplace("lastExecutedAt", optional_value(summary.last_executed_at));
  if (summary.last_run_duration_ms) out.emplace("lastRunDurationMs", *summary.last_run_duration_ms);
  // Presence is tested, not truth, so a failed last run is still written as false.
  if (summary.last_run_ok) out.emplace("lastRunOk", *summary.last_run_ok);
  if (summary.managed_kind) out.emplace("managedKind", *summary.managed_kind);
  out.emplace("name", optional_value(summary.name));
  if (summary.next_execution_at) out.emplace("nextExecutionAt", *summary.next_execution_at);
  out.emplace("prompt", summary.prompt);
  out.emplace("schedule", summary.schedule ? cron_task::schedule_to_value(*summary.schedule)
                                           : boost::json::value(nullptr));
  out.emplace("status", summary.status);
  return out;
}

std::vector<CronTaskSummary> cron_summaries(std::vector<cron_task::CronTask> tasks,
                                            std::unordered_set<std::string> const& executing) {
  std::vector<CronTaskSummary> rows;
  rows.reserve(tasks.size());
  for (auto& task : tasks) {
    auto row = CronTaskSummary::from(std::move(task));
    // Looked up by `row.id`, as `task.id` has been moved from by now.
    row.currently_executing = executing.contains(row.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

api::Answer cron_success(boost::json::object members) {
  // Assignment replaces an "ok" already among the members, so a success cannot carry another
  // value.
  members["ok"] = true;
  return sorted_object(std::move(members));
}

api::Answer cron_refusal(std::string_view error) {
  return sorted_object(boost::json::object{{"error", error}, {"ok", false}});
}

api::Answer managed_json_response() {
  return cron_refusal(cron_task::kManagedJobRefusal);
}

api::Answer cron_plain_answer(std::optional<std::string> error) {
  // `ok` is set from the absence of an error before the text is moved out; members are initialised
  // in the order written.
  return api::record_answer(api::ApiResponse{.ok = !error, .error = std::move(error)});
}

api::Answer cron_stop_success_response(task_center::Task const& task) {
  // The status here is the task enum's own spelling, not the "running" or "stopped" of a summary
  // row.
  return cron_success(boost::json::object{
      {"status", task_center::spelling(task.status)},
      {"taskId", task.id},
  });
}

}  // namespace quillop::control_plane
