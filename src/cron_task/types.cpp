/*
 * Maps the cron records to and from JSON and picks rows for the cron lists. Each record or enum
 * has one table, chosen by overload on a type tag, built on the first call and shared by later
 * calls. A schedule takes a longer path: its codec finds the "kind", hands the other members to
 * that alternative's table, and writes the object by hand without the tables. Date-times pass
 * through a codec of their own that turns any offset into UTC. The list functions keep no state
 * and return new vectors, so the caller's map of legacy rows is never changed.
 */
#include "cron_task/types.hpp"

#include <array>
#include <utility>

#include "base/try.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"
#include "text/white_space.hpp"

namespace quillop::cron_task {

// The variants' own members, read from what the schedule's "kind" leaves; the schedule's codec
// writes them.
json::Record<AtSchedule> const& json_record(std::type_identity<AtSchedule>);
json::Record<EverySchedule> const& json_record(std::type_identity<EverySchedule>);
json::Record<CronExpressionSchedule> const& json_record(std::type_identity<CronExpressionSchedule>);

// The local static is built once, on the first call, and the language makes that thread-safe. It
// also lets another file's static initialiser ask for the table, which a namespace-scope object
// might not be ready for. A new enumerator needs its pair here, since `spelling` looks the text up
// in the same table.
json::Enum<RunMode> const& json_enum(std::type_identity<RunMode>) {
  static json::Enum<RunMode> const description(
      "RunMode", {{RunMode::single_session, "single_session"}, {RunMode::new_session, "new_session"}});
  return description;
}

json::Enum<TaskStatus> const& json_enum(std::type_identity<TaskStatus>) {
  static json::Enum<TaskStatus> const description(
      "TaskStatus", {{TaskStatus::running, "running"}, {TaskStatus::stopped, "stopped"}});
  return description;
}

// `explicit` is a reserved word in C++, hence the enumerator `explicit_provider`; the JSON word is
// "explicit" all the same.
json::Enum<ProviderIntent> const& json_enum(std::type_identity<ProviderIntent>) {
  static json::Enum<ProviderIntent> const description("ProviderIntent",
                                                      {{ProviderIntent::follow_agent, "followAgent"},
                                                       {ProviderIntent::subscription, "subscription"},
                                                       {ProviderIntent::explicit_provider, "explicit"}});
  return description;
}

// The three overloads ask the JSON tables instead of repeating the words, so their text cannot
// drift from what is read and written.
std::string_view spelling(RunMode value) { return json_enum(std::type_identity<RunMode>{}).spelling(value); }
std::string_view spelling(TaskStatus value) { return json_enum(std::type_identity<TaskStatus>{}).spelling(value); }
std::string_view spelling(ProviderIntent value) {
  return json_enum(std::type_identity<ProviderIntent>{}).spelling(value);
}

// The member default of `ai_can_exit` does not make its key optional: {"maxExecutions":3} is
// refused for the missing "aiCanExit", while {"aiCanExit":false} reads with no deadline and no
// limit.
json::Record<EndConditions> const& json_record(std::type_identity<EndConditions>) {
  static auto const description = json::Record<EndConditions>("EndConditions")
                                      .optional("deadline", &EndConditions::deadline)
                                      .optional("maxExecutions", &EndConditions::max_executions)
                                      .required("aiCanExit", &EndConditions::ai_can_exit);
  return description;
}

// Read only: "nullable" keeps the array positions the old rows always filled.
json::Record<TaskProviderEnv> const& json_record(std::type_identity<TaskProviderEnv>) {
  // Every key carries Skip::always, so a writer handed this struct would emit none of them, the
  // API key included. A new key needs the same mark.
  static auto const description =
      json::Record<TaskProviderEnv>("TaskProviderEnv")
          .nullable("baseUrl", &TaskProviderEnv::base_url, json::Skip::always)
          .nullable("apiKey", &TaskProviderEnv::api_key, json::Skip::always)
          .nullable("apiProtocol", &TaskProviderEnv::api_protocol, json::Skip::always)
          .nullable("maxOutputTokens", &TaskProviderEnv::max_output_tokens, json::Skip::always)
          .optional("maxOutputTokensParamName", &TaskProviderEnv::max_output_tokens_param_name, json::Skip::always)
          .nullable("upstreamFormat", &TaskProviderEnv::upstream_format, json::Skip::always);
  return description;
}

// The order of the chain is part of the format: it sets the order of the written keys, of the
// checks for missing keys and of the values in the array form, so a key added in the middle shifts
// the array positions after it. A CronTask that is written and read back has lost "providerEnv"
// and "taskId", both Skip::always. "updatedAt" is given the function `time::utc_now`, not its
// result, because the table is built once and a stored value would be the same for every later
// row.
json::Record<CronTask> const& json_record(std::type_identity<CronTask>) {
  // "updatedAt" is the one default that is a time of reading, not a constant.
  static auto const description =
      json::Record<CronTask>("CronTask")
          .required("id", &CronTask::id)
          .required("workspacePath", &CronTask::workspace_path)
          .required("sessionId", &CronTask::session_id)
          .required("prompt", &CronTask::prompt)
          .required("intervalMinutes", &CronTask::interval_minutes)
          .defaulted("endConditions", &CronTask::end_conditions)
          .defaulted("runMode", &CronTask::run_mode)
          .required("status", &CronTask::status)
          .defaulted("executionCount", &CronTask::execution_count)
          .required("createdAt", &CronTask::created_at)
          .optional("lastExecutedAt", &CronTask::last_executed_at, json::Skip::never)
          .defaulted("notifyEnabled", &CronTask::notify_enabled)
          .optional("tabId", &CronTask::tab_id, json::Skip::never)
          .optional("exitReason", &CronTask::exit_reason, json::Skip::never)
          .defaulted("permissionMode", &CronTask::permission_mode)
          .optional("model", &CronTask::model)
          .optional("providerEnv", &CronTask::provider_env, json::Skip::always)
          .optional("providerId", &CronTask::provider_id)
          .defaulted("providerIntent", &CronTask::provider_intent)
          .optional("runtime", &CronTask::runtime)
          .optional("runtimeConfig", &CronTask::runtime_config)
          .optional("mcpEnabledServers", &CronTask::mcp_enabled_servers)
          .optional("managedKind", &CronTask::managed_kind)
          .optional("lastError", &CronTask::last_error)
          .optional("lastRunOk", &CronTask::last_run_ok)
          .optional("lastRunDurationMs", &CronTask::last_run_duration_ms)
          .optional("schedule", &CronTask::schedule)
          .optional("name", &CronTask::name)
          .optional("nextExecutionAt", &CronTask::next_execution_at)
          .optional("internalSessionId", &CronTask::internal_session_id)
          .defaulted_from("updatedAt", &CronTask::updated_at, &time::utc_now)
          .optional("taskId", &CronTask::task_id, json::Skip::always);
  return description;
}

// Read only; "nullable" keeps the array positions that the input's senders always filled.
json::Record<CronTaskConfig> const& json_record(std::type_identity<CronTaskConfig>) {
  // "tabId", "model" and "providerEnv" are `nullable` here but `optional` in CronTask, so the two
  // tables cannot share one list although many keys agree. There is no "id", "status" or
  // "createdAt": a sender that includes them has them skipped as unknown keys.
  static auto const description =
      json::Record<CronTaskConfig>("CronTaskConfig")
          .required("workspacePath", &CronTaskConfig::workspace_path)
          .required("sessionId", &CronTaskConfig::session_id)
          .required("prompt", &CronTaskConfig::prompt)
          .required("intervalMinutes", &CronTaskConfig::interval_minutes)
          .defaulted("endConditions", &CronTaskConfig::end_conditions)
          .defaulted("runMode", &CronTaskConfig::run_mode)
          .defaulted("notifyEnabled", &CronTaskConfig::notify_enabled)
          .nullable("tabId", &CronTaskConfig::tab_id)
          .defaulted("permissionMode", &CronTaskConfig::permission_mode)
          .nullable("model", &CronTaskConfig::model)
          .nullable("providerEnv", &CronTaskConfig::provider_env, json::Skip::always)
          .optional("providerId", &CronTaskConfig::provider_id)
          .defaulted("providerIntent", &CronTaskConfig::provider_intent)
          .optional("runtime", &CronTaskConfig::runtime)
          .optional("runtimeConfig", &CronTaskConfig::runtime_config)
          .optional("mcpEnabledServers", &CronTaskConfig::mcp_enabled_servers)
          .optional("managedKind", &CronTaskConfig::managed_kind)
          .optional("schedule", &CronTaskConfig::schedule)
          .optional("name", &CronTaskConfig::name);
  return description;
}

// `at` is a plain string, so Codec<time::UtcDateTime> plays no part and this table does not check
// that the text is a valid time.
json::Record<AtSchedule> const& json_record(std::type_identity<AtSchedule>) {
  static auto const description =
      json::Record<AtSchedule>("variant CronSchedule::At").required("at", &AtSchedule::at);
  return description;
}

// This table serves reading only. A key added here must also be added to
// Codec<CronSchedule>::write, which spells out the members itself.
json::Record<EverySchedule> const& json_record(std::type_identity<EverySchedule>) {
  static auto const description = json::Record<EverySchedule>("variant CronSchedule::Every")
                                      .required("minutes", &EverySchedule::minutes)
                                      .optional("start_at", &EverySchedule::start_at)
                                      .optional("catch_up_window", &EverySchedule::catch_up_window);
  return description;
}

// "tz" may be left out of the object, but the array form carries it (null for none).
json::Record<CronExpressionSchedule> const& json_record(std::type_identity<CronExpressionSchedule>) {
  static auto const description = json::Record<CronExpressionSchedule>("variant CronSchedule::Cron")
                                      .required("expr", &CronExpressionSchedule::expr)
                                      .nullable("tz", &CronExpressionSchedule::tz, json::Skip::never);
  return description;
}

// A row with no kind, a blank one or an unknown one counts as an ordinary task. Case matters: "
// memory_molt " matches after the trim, "Memory_Molt" does not.
bool is_managed_job(CronTask const& row) {
  if (!row.managed_kind) return false;
  auto const kind = text::trim(*row.managed_kind);
  return kind == "memory_gardener" || kind == "memory_molt" || kind == "memory_auto_update_batch";
}

// The rows come in by value, so the kept ones are moved, not copied; a caller that is done with
// its list can pass it with std::move. The test has to come before the move, because it reads the
// row.
std::vector<CronTask> hide_managed_jobs(std::vector<CronTask> rows) {
  std::vector<CronTask> kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    if (!is_managed_job(row)) kept.push_back(std::move(row));
  }
  return kept;
}

// Rows are copied because the map stays with the caller. `taken_over` is called once per row and
// must hold a function: an empty std::function throws std::bad_function_call at the first row.
// Managed jobs are not filtered out here; that takes a further pass through `hide_managed_jobs`.
std::vector<CronTask> legacy_rows_not_taken_over(std::map<std::string, CronTask> const& rows,
                                                 std::function<bool(CronTask const&)> const& taken_over) {
  std::vector<CronTask> out;
  for (auto const& [id, row] : rows)
    if (!taken_over(row)) out.push_back(row);
  return out;
}

// Nothing is filtered, so managed jobs come out too.
std::vector<CronTask> all_legacy_rows(std::map<std::string, CronTask> const& rows) {
  std::vector<CronTask> out;
  out.reserve(rows.size());
  for (auto const& [id, row] : rows) out.push_back(row);
  return out;
}

boost::json::value schedule_to_value(CronSchedule const& schedule) { return json::to_value(schedule); }

boost::json::value end_conditions_to_value(EndConditions const& conditions) { return json::to_value(conditions); }

}  // namespace quillop::cron_task

namespace quillop::json {

namespace {

using cron_task::AtSchedule;
using cron_task::CronExpressionSchedule;
using cron_task::CronSchedule;
using cron_task::EverySchedule;
using cron_task::LoopSchedule;

// In the order of the variant's alternatives.
constexpr std::array<std::string_view, 4> schedule_tags = {"at", "every", "cron", "loop"};
// `names` points into the array above, which has static storage, so the pointer stays valid. A
// name's position is its tag number: "cron" is 2, which is also the index of
// CronExpressionSchedule in the variant and its case in `read`. Reordering one of the three means
// changing the others.
constexpr TagDescription schedule_tag{.key = "kind", .names = schedule_tags.data(), .count = schedule_tags.size()};

// Reads into a local first, so `out` keeps its old value when the variant's members are refused.
template <class Variant>
Result<void> read_schedule_variant(TaggedRest const& rest, CronSchedule& out) {
  Variant variant;
  QUILLOP_TRY_VOID(read_variant(rest, variant));
  out = std::move(variant);
  return {};
}

}  // namespace

// A value that is not a string fails in `read_string`; a string that does not parse gets the date
// parser's message. `out` is set only on success. The offset is not kept: 10:00 at +02:00 is held
// as 08:00 and written back as 08:00 with "Z".
Result<void> Codec<time::UtcDateTime>::read(Decoder& in, time::UtcDateTime& out) {
  QUILLOP_TRY(std::string_view text, in.read_string("an RFC 3339 formatted date and time string"));
  auto const parsed = time::parse_rfc3339_utc(text);
  if (!parsed) return std::unexpected(in.locate(custom_data_error(std::string(time::describe(parsed.error())))));
  out = *parsed;
  return {};
}

void Codec<time::UtcDateTime>::write(Encoder& out, time::UtcDateTime const& value) {
  out.string(time::format_rfc3339_utc(value, time::UtcDesignator::z));
}

Result<void> Codec<CronSchedule>::read(Decoder& in, CronSchedule& out) {
  QUILLOP_TRY(auto form, in.begin_container(Accept::object_or_array, "internally tagged enum CronSchedule"));
  // The tag may stand after other members, so it is looked for first and the variant is read from
  // what remains.
  QUILLOP_TRY(auto rest, read_tagged_rest(in, form, schedule_tag));
  // Starts out as success, which the "loop" case relies on: it sets `out` and leaves `read` alone.
  Result<void> read;
  switch (rest.tag) {
    case 0: read = read_schedule_variant<AtSchedule>(rest, out); break;
    case 1: read = read_schedule_variant<EverySchedule>(rest, out); break;
    case 2: read = read_schedule_variant<CronExpressionSchedule>(rest, out); break;
    // Tag 3 lands here. A fifth tag without a case of its own would be read as a loop as well.
    default: out = LoopSchedule{}; break;  // retired: whatever else it holds is dropped
  }
  if (!read) return std::unexpected(in.fail_container(std::move(read).error()));
  return in.end_container();
}

// The alternative's index picks the tag. A loop matches none of the branches, so it is written as
// {"kind":"loop"}.
void Codec<CronSchedule>::write(Encoder& out, CronSchedule const& value) {
  out.begin_object();
  out.key("kind");
  out.string(schedule_tags[value.index()]);
  if (auto const* at = std::get_if<AtSchedule>(&value)) {
    out.key("at");
    out.string(at->at);
  } else if (auto const* every = std::get_if<EverySchedule>(&value)) {
    out.key("minutes");
    out.unsigned_integer(every->minutes);
    // An unset start or window leaves no key behind, unlike "tz" below.
    if (every->start_at) {
      out.key("start_at");
      out.string(*every->start_at);
    }
    if (every->catch_up_window) {
      out.key("catch_up_window");
      encode(out, *every->catch_up_window);
    }
  } else if (auto const* cron = std::get_if<CronExpressionSchedule>(&value)) {
    out.key("expr");
    out.string(cron->expr);
    // Written even when unset: a cron schedule without a zone gives {"kind":"cron","expr":"0 9 * *
    // *","tz":null}.
    out.key("tz");
    encode(out, cron->tz);
  }
  out.end_object();
}

}  // namespace quillop::json
