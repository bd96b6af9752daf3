#pragma once
// What the management API's cron routes share: the request records they read, the lookup of
// one ordinary cron task with its refusals, the `CronTaskSummary` row of the list and update
// answers, the answer forms, and the context every handler is given.
//
// A cron task is a task of the task store seen through the cron manager's older `CronTask`
// shape. A managed scheduled job (a `managedKind` that, trimmed of white space, is exactly
// "memory_gardener", "memory_molt" or "memory_auto_update_batch") is never listed and is
// refused by every route with `cron_task::kManagedJobRefusal`.
//
// Every request that reaches its route logic is answered with status 200 and a JSON body.
// Two forms occur: the plain `ApiResponse` ("ok", then "error" only when there is one) of the
// delete and run routes, and an object whose keys come out in ascending byte order at every
// depth, summaries included, for everything else. Reading happens before: a POST body through
// the server's JSON body reader (415, 400, 422), a GET query through its query reader (400).
// None of the cron routes reads the sidecar identity headers: every loopback caller that
// passed the server's secret and Host checks is served alike.
//
// Nothing here keeps state; every function may be called from any runtime task.
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "control_plane/task_route_frame.hpp"
#include "cron_task/types.hpp"
#include "framework/app.hpp"
#include "net/management_api/exchange.hpp"
#include "task_center/task.hpp"

namespace quillop::json {
template <class T>
class Record;
}
namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime
namespace quillop::cron_task {
class CronTaskManager;
class CronTaskManagerCell;
}  // namespace quillop::cron_task

namespace quillop::control_plane {

inline constexpr std::string_view kLegacyLoopRefusal =
    "Legacy Loop records are read-only and are never resumed";

// ---- Request records ----

// POST "/api/cron/create". An optional key sent as null counts as absent.
struct CreateCronRequest {
  std::optional<std::string> name;
  std::optional<cron_task::CronSchedule> schedule;
  std::string message;
  std::optional<std::string> session_target;
  std::string workspace_path;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::optional<cron_task::TaskProviderEnv> provider_env;
  std::optional<std::string> provider_id;
  std::optional<cron_task::ProviderIntent> provider_intent;
  std::optional<std::string> runtime;
  std::optional<boost::json::value> runtime_config;
  std::optional<std::uint32_t> interval_minutes;
};
json::Record<CreateCronRequest> const& json_record(std::type_identity<CreateCronRequest>);

// POST "/api/cron/update": the patch is any JSON value; the conversion refuses what is not an
// object.
struct UpdateCronRequest {
  std::string task_id;
  boost::json::value patch;
};
json::Record<UpdateCronRequest> const& json_record(std::type_identity<UpdateCronRequest>);

// GET "/api/cron/list" and "/api/cron/status".
struct ListCronQuery {
  std::optional<std::string> workspace_path;
};
json::Record<ListCronQuery> const& json_record(std::type_identity<ListCronQuery>);
using StatusQuery = ListCronQuery;

// GET "/api/cron/runs".
struct RunsQuery {
  std::string task_id;
  std::optional<QueryCount> limit;
};
json::Record<RunsQuery> const& json_record(std::type_identity<RunsQuery>);

// ---- What the handlers reach ----

// Each handler gets the context by reference from its route, which keeps it for as long as
// the server serves. A member left empty is a service the application has not built: without
// the manager the routes answer as over a store that is not set up (empty lists, "Task not
// found: " for every id, "task store not initialized" for a create).
struct CronRouteContext {
  std::shared_ptr<cron_task::CronTaskManagerCell> cron;
  std::shared_ptr<task_store::TaskStore> tasks;
  std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler;
  // The blocking pool for the manager's first making and the run files. Required.
  runtime::Runtime* runtime = nullptr;
  // Weak: the server holds its routes until it stops and must not keep the application alive.
  framework::WeakAppHandle app;
  // The trigger answer's "dispatchedAt"; the system clock without one.
  runtime::Clock* clock = nullptr;
};

// The application's cron manager, made on first use on the blocking pool (it reads the legacy
// store); null when the application has none.
boost::asio::awaitable<cron_task::CronTaskManager*> cron_manager(CronRouteContext const& context);

// ---- The lookup ----

// The task as an ordinary cron task, or the refusal text, in this order: "Task not found: " +
// the id as given (no manager, no store, no such task, a deleted one); `kManagedJobRefusal`;
// `kLegacyLoopRefusal` for a retired loop record. Takes no lock; the id is used untrimmed.
boost::asio::awaitable<std::expected<cron_task::CronTask, std::string>> get_ordinary_cron_task(
    cron_task::CronTaskManager* manager, std::string id);

// ---- The summary row ----

// One cron task as an agent sees it. Written by `cron_summary_value`: "name", "schedule" and
// "lastExecutedAt" are null when absent, "nextExecutionAt", "lastRunOk",
// "lastRunDurationMs" and "managedKind" are left out when absent, and "currentlyExecuting"
// appears only as true.
struct CronTaskSummary {
  std::string id;
  std::optional<std::string> name;
  std::string prompt;
  std::string status;  // "running" or "stopped"
  std::optional<cron_task::CronSchedule> schedule;
  std::uint32_t interval_minutes = 0;
  std::uint32_t execution_count = 0;
  std::optional<std::string> last_executed_at;  // time text
  std::string created_at;                       // time text
  std::optional<std::string> next_execution_at;
  std::optional<bool> last_run_ok;
  std::optional<std::uint64_t> last_run_duration_ms;
  bool currently_executing = false;
  std::optional<std::string> managed_kind;  // as stored, untrimmed

  // The row of `task`, not marked executing.
  static CronTaskSummary from(cron_task::CronTask task);
};

// The row as a JSON object, its keys in ascending byte order.
boost::json::object cron_summary_value(CronTaskSummary const& summary);

// The rows of `tasks` in their order, each marked executing when its id is in `executing`.
std::vector<CronTaskSummary> cron_summaries(std::vector<cron_task::CronTask> tasks,
                                            std::unordered_set<std::string> const& executing);

// The time text of the cron answers: RFC 3339 in UTC with the offset "+00:00" and the
// fewest fraction digits of 0, 3, 6, 9 that show the time exactly.
std::string cron_time_text(time::UtcDateTime value);

// ---- The answer forms ----

// {"ok": true} plus `members`.
net::management_api::Answer cron_success(boost::json::object members = {});
// {"error": text, "ok": false}.
net::management_api::Answer cron_refusal(std::string_view error);
// {"error": kManagedJobRefusal, "ok": false}.
net::management_api::Answer managed_json_response();
// `ApiResponse`: {"ok": true}, or {"ok": false, "error": text}, in that order.
net::management_api::Answer cron_plain_answer(std::optional<std::string> error = std::nullopt);
// {"ok": true, "status": the task record's own status word, "taskId": its id}.
net::management_api::Answer cron_stop_success_response(task_center::Task const& task);

}  // namespace quillop::control_plane
