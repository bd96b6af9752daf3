#pragma once

// The older cron shapes. Every cron task is a task of the task center; these records are how
// the cron surface still speaks of them: `CronTask` (the answer of the cron commands, and a row
// of the legacy "cron_tasks.json", only ever read), `CronTaskConfig` (the cron create input,
// only read) and their parts.
//
// Reading, for every record here: an object, keys exact; an unknown key is skipped with its
// value; a known key twice fails ("duplicate field `k`"), which can only happen when reading
// JSON text, since a parsed value keeps the last of a repeated key; after the object the
// required keys are checked in table order ("missing field `k`"). Optional fields take null
// as absent; defaulted ones take their default only when the key is missing. The array of the
// values in declaration order is read as well, as are the enums' {"spelling": null} forms.
//
// Date-times are RFC 3339 text with any offset, held in UTC (`time::UtcDateTime`, so that
// every year 0000 to 9999 reads); they are written in the "Z" form with the fewest fraction
// digits of 0, 3, 6, 9. A refused date-time's message is the date parser's alone ("premature
// end of input", "trailing input", "input contains invalid characters", "input is out of
// range").
//
// The writers emit the keys in declaration order. `CronTask` never writes "providerEnv" (it
// holds a credential) nor "taskId"; `TaskProviderEnv` and `CronTaskConfig` are never written.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "json/error.hpp"
#include "task_center/recurring_window.hpp"
#include "time/rfc3339.hpp"

namespace quillop::json {
template <class T>
class Record;
template <class T>
class Enum;
template <class T>
struct Codec;
class Decoder;
class Encoder;
}  // namespace quillop::json

namespace quillop::cron_task {

using task_center::RecurringWindow;
using time::UtcDateTime;

// Whether all runs share one chat session. Spelled "single_session" / "new_session"; the task
// record's "single-session" spellings are refused here.
enum class RunMode { single_session, new_session };
// The cron status: "running" while armed to fire, "stopped" otherwise.
enum class TaskStatus { running, stopped };
// How the model provider of the runs is chosen: "followAgent", "subscription", "explicit".
enum class ProviderIntent { follow_agent, subscription, explicit_provider };

// When the task ends by itself. "aiCanExit" is required inside the object; a record without
// "endConditions" takes the default below (aiCanExit false).
struct EndConditions {
  std::optional<UtcDateTime> deadline;
  std::optional<std::uint32_t> max_executions;
  bool ai_can_exit = false;
  friend bool operator==(EndConditions const&, EndConditions const&) = default;
};

// A provider's connection settings as old rows and inputs stored them, credential included.
// Read only, never written.
struct TaskProviderEnv {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> api_protocol;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::string> max_output_tokens_param_name;
  std::optional<std::string> upstream_format;
  friend bool operator==(TaskProviderEnv const&, TaskProviderEnv const&) = default;
};

// When a task fires: internally tagged by "kind" ("at", "every", "cron", "loop"), which may
// stand anywhere in the object; the variant's keys are lower case ("start_at",
// "catch_up_window"). `Loop` is retired: it still reads and writes, the conversions refuse it.
struct AtSchedule {
  std::string at;  // RFC 3339 text with an offset, kept as given
  friend bool operator==(AtSchedule const&, AtSchedule const&) = default;
};
struct EverySchedule {
  std::uint32_t minutes = 0;
  std::optional<std::string> start_at;
  std::optional<RecurringWindow> catch_up_window;
  friend bool operator==(EverySchedule const&, EverySchedule const&) = default;
};
struct CronExpressionSchedule {
  std::string expr;
  std::optional<std::string> tz;  // always written, null when absent
  friend bool operator==(CronExpressionSchedule const&, CronExpressionSchedule const&) = default;
};
struct LoopSchedule {
  friend bool operator==(LoopSchedule const&, LoopSchedule const&) = default;
};
using CronSchedule = std::variant<AtSchedule, EverySchedule, CronExpressionSchedule, LoopSchedule>;

// 32 keys read, 30 written (see the file comment).
struct CronTask {
  std::string id;
  std::string workspace_path;
  std::string session_id;
  std::string prompt;
  std::uint32_t interval_minutes = 0;
  EndConditions end_conditions;
  RunMode run_mode = RunMode::single_session;
  TaskStatus status = TaskStatus::stopped;
  std::uint32_t execution_count = 0;
  UtcDateTime created_at;
  std::optional<UtcDateTime> last_executed_at;  // written as null when absent
  bool notify_enabled = true;
  std::optional<std::string> tab_id;       // written as null when absent
  std::optional<std::string> exit_reason;  // written as null when absent
  std::string permission_mode;
  std::optional<std::string> model;
  std::optional<TaskProviderEnv> provider_env;  // never written
  std::optional<std::string> provider_id;
  ProviderIntent provider_intent = ProviderIntent::follow_agent;
  std::optional<std::string> runtime;
  std::optional<boost::json::value> runtime_config;
  std::optional<std::vector<std::string>> mcp_enabled_servers;
  std::optional<std::string> managed_kind;
  std::optional<std::string> last_error;
  std::optional<bool> last_run_ok;
  std::optional<std::uint64_t> last_run_duration_ms;
  std::optional<CronSchedule> schedule;
  std::optional<std::string> name;
  std::optional<std::string> next_execution_at;
  std::optional<std::string> internal_session_id;
  UtcDateTime updated_at;  // a row read without it takes the current time
  std::optional<std::string> task_id;  // never written

  friend bool operator==(CronTask const&, CronTask const&) = default;
};

// The input of the cron create command: 19 keys, read only.
struct CronTaskConfig {
  std::string workspace_path;
  std::string session_id;
  std::string prompt;
  std::uint32_t interval_minutes = 0;  // required, also when a schedule is given
  EndConditions end_conditions;
  RunMode run_mode = RunMode::single_session;
  bool notify_enabled = true;
  std::optional<std::string> tab_id;
  std::string permission_mode;
  std::optional<std::string> model;
  std::optional<TaskProviderEnv> provider_env;
  std::optional<std::string> provider_id;
  ProviderIntent provider_intent = ProviderIntent::follow_agent;
  std::optional<std::string> runtime;
  std::optional<boost::json::value> runtime_config;
  std::optional<std::vector<std::string>> mcp_enabled_servers;
  std::optional<std::string> managed_kind;
  std::optional<CronSchedule> schedule;
  std::optional<std::string> name;

  friend bool operator==(CronTaskConfig const&, CronTaskConfig const&) = default;
};

std::string_view spelling(RunMode value);
std::string_view spelling(TaskStatus value);
std::string_view spelling(ProviderIntent value);

// The three collection rules of the cron lists.

// Whether the row is a job the system manages itself: its "managedKind", trimmed of Unicode
// white space, is exactly "memory_gardener", "memory_molt" or "memory_auto_update_batch".
bool is_managed_job(CronTask const& row);

// The rows without the jobs the system manages itself: a row goes when its "managedKind",
// trimmed of Unicode white space, is exactly "memory_gardener", "memory_molt" or
// "memory_auto_update_batch". The others keep their order.
std::vector<CronTask> hide_managed_jobs(std::vector<CronTask> rows);

// Copies of the legacy rows for which `taken_over` is false, in the map's order (which
// carries no meaning).
std::vector<CronTask> legacy_rows_not_taken_over(std::map<std::string, CronTask> const& rows,
                                                 std::function<bool(CronTask const&)> const& taken_over);

// Copies of every legacy row, in the map's order.
std::vector<CronTask> all_legacy_rows(std::map<std::string, CronTask> const& rows);

json::Enum<RunMode> const& json_enum(std::type_identity<RunMode>);
json::Enum<TaskStatus> const& json_enum(std::type_identity<TaskStatus>);
json::Enum<ProviderIntent> const& json_enum(std::type_identity<ProviderIntent>);
json::Record<EndConditions> const& json_record(std::type_identity<EndConditions>);
json::Record<TaskProviderEnv> const& json_record(std::type_identity<TaskProviderEnv>);
json::Record<CronTask> const& json_record(std::type_identity<CronTask>);
json::Record<CronTaskConfig> const& json_record(std::type_identity<CronTaskConfig>);

// The schedule as a JSON value ({"kind":"every","minutes":15}), for patch objects and answers.
boost::json::value schedule_to_value(CronSchedule const& schedule);
// The end conditions as a JSON value, keys in declaration order.
boost::json::value end_conditions_to_value(EndConditions const& conditions);

}  // namespace quillop::cron_task

namespace quillop::json {

// A date-time of the cron records: RFC 3339 text in, the "Z" form out.
template <>
struct Codec<time::UtcDateTime> {
  static Result<void> read(Decoder& in, time::UtcDateTime& out);
  static void write(Encoder& out, time::UtcDateTime const& value);
};

// The internally tagged schedule (the tag anywhere, the rest read by the variant).
template <>
struct Codec<cron_task::CronSchedule> {
  static Result<void> read(Decoder& in, cron_task::CronSchedule& out);
  static void write(Encoder& out, cron_task::CronSchedule const& value);
};

}  // namespace quillop::json
