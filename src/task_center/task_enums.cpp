/*
 * Fixes the texts that stand for the task enums in JSON, and reads a status filter given as one
 * status or as a list. Each enum has one table, returned by json_enum; the JSON code and the
 * spelling overloads share it, so written and compared texts cannot drift apart. The filter's two
 * readers both fill the same vector, which lets matches ignore the form the filter came in.
 */
#include "task_center/task_enums.hpp"

#include <algorithm>

#include "json/record.hpp"

namespace quillop::task_center {

// The table is built at the first call and lives until the program ends, so callers may keep the
// reference. These texts reach beyond storage: notification event keys are compared with them, so
// respelling "done" would also stop existing event lists from matching.
json::Enum<TaskStatus> const& json_enum(std::type_identity<TaskStatus>) {
  static json::Enum<TaskStatus> const description("TaskStatus", {
                                                                    {TaskStatus::todo, "todo"},
                                                                    {TaskStatus::running, "running"},
                                                                    {TaskStatus::verifying, "verifying"},
                                                                    {TaskStatus::done, "done"},
                                                                    {TaskStatus::blocked, "blocked"},
                                                                    {TaskStatus::stopped, "stopped"},
                                                                    {TaskStatus::archived, "archived"},
                                                                    {TaskStatus::deleted, "deleted"},
                                                                });
  return description;
}

json::Enum<TaskExecutor> const& json_enum(std::type_identity<TaskExecutor>) {
  static json::Enum<TaskExecutor> const description("TaskExecutor", {
                                                                        {TaskExecutor::user, "user"},
                                                                        {TaskExecutor::agent, "agent"},
                                                                    });
  return description;
}

// These lower-case texts are the JSON form; the capitalised ones from text_form are a separate
// set.
json::Enum<TaskExecutionMode> const& json_enum(std::type_identity<TaskExecutionMode>) {
  static json::Enum<TaskExecutionMode> const description("TaskExecutionMode",
                                                         {
                                                             {TaskExecutionMode::once, "once"},
                                                             {TaskExecutionMode::scheduled, "scheduled"},
                                                             {TaskExecutionMode::recurring, "recurring"},
                                                             {TaskExecutionMode::loop, "loop"},
                                                         });
  return description;
}

// The texts cannot be derived from the enumerator names: here an underscore becomes a hyphen, in
// TransitionSource end_condition becomes "endCondition", and in TaskExecutionState stop_failed
// keeps its underscore.
json::Enum<TaskRunMode> const& json_enum(std::type_identity<TaskRunMode>) {
  static json::Enum<TaskRunMode> const description("TaskRunMode",
                                                   {
                                                       {TaskRunMode::single_session, "single-session"},
                                                       {TaskRunMode::new_session, "new-session"},
                                                   });
  return description;
}

json::Enum<TaskDispatchOrigin> const& json_enum(std::type_identity<TaskDispatchOrigin>) {
  static json::Enum<TaskDispatchOrigin> const description(
      "TaskDispatchOrigin", {
                                {TaskDispatchOrigin::direct, "direct"},
                                {TaskDispatchOrigin::ai_aligned, "ai-aligned"},
                                {TaskDispatchOrigin::attached_session, "attached-session"},
                            });
  return description;
}

json::Enum<TransitionActor> const& json_enum(std::type_identity<TransitionActor>) {
  static json::Enum<TransitionActor> const description("TransitionActor", {
                                                                              {TransitionActor::system, "system"},
                                                                              {TransitionActor::user, "user"},
                                                                              {TransitionActor::agent, "agent"},
                                                                          });
  return description;
}

// "endCondition" doubles as a notification event key, and the default keys in the notification
// code repeat it as a literal, so the two have to be changed together.
json::Enum<TransitionSource> const& json_enum(std::type_identity<TransitionSource>) {
  static json::Enum<TransitionSource> const description(
      "TransitionSource", {
                              {TransitionSource::cli, "cli"},
                              {TransitionSource::ui, "ui"},
                              {TransitionSource::watchdog, "watchdog"},
                              {TransitionSource::crash, "crash"},
                              {TransitionSource::scheduler, "scheduler"},
                              {TransitionSource::end_condition, "endCondition"},
                              {TransitionSource::rerun, "rerun"},
                              {TransitionSource::migration, "migration"},
                          });
  return description;
}

// The underscore in "stop_failed" is part of the written form; bringing it into line with the
// hyphenated enums would change what readers receive.
json::Enum<TaskExecutionState> const& json_enum(std::type_identity<TaskExecutionState>) {
  static json::Enum<TaskExecutionState> const description(
      "TaskExecutionState", {
                                {TaskExecutionState::checking, "checking"},
                                {TaskExecutionState::running, "running"},
                                {TaskExecutionState::stopping, "stopping"},
                                {TaskExecutionState::stop_failed, "stop_failed"},
                            });
  return description;
}

// The empty type_identity tag carries no data and just selects the json_enum overload. Each of
// these functions is a lookup in a table above, so a new enumerator needs its row there before its
// spelling is asked for.
std::string_view spelling(TaskStatus value) { return json_enum(std::type_identity<TaskStatus>{}).spelling(value); }
std::string_view spelling(TaskExecutor value) { return json_enum(std::type_identity<TaskExecutor>{}).spelling(value); }
std::string_view spelling(TaskExecutionMode value) {
  return json_enum(std::type_identity<TaskExecutionMode>{}).spelling(value);
}
std::string_view spelling(TaskRunMode value) { return json_enum(std::type_identity<TaskRunMode>{}).spelling(value); }
std::string_view spelling(TaskDispatchOrigin value) {
  return json_enum(std::type_identity<TaskDispatchOrigin>{}).spelling(value);
}
std::string_view spelling(TransitionActor value) {
  return json_enum(std::type_identity<TransitionActor>{}).spelling(value);
}
std::string_view spelling(TransitionSource value) {
  return json_enum(std::type_identity<TransitionSource>{}).spelling(value);
}
std::string_view spelling(TaskExecutionState value) {
  return json_enum(std::type_identity<TaskExecutionState>{}).spelling(value);
}

// Kept apart from the JSON tables: once is "Once" here but "once" in JSON, so this text must not
// be handed to the JSON reader. The switch has no default, which lets a compiler warn when an
// enumerator is added without a case.
std::string_view text_form(TaskExecutionMode value) {
  switch (value) {
    case TaskExecutionMode::once: return "Once";
    case TaskExecutionMode::scheduled: return "Scheduled";
    case TaskExecutionMode::recurring: return "Recurring";
    case TaskExecutionMode::loop: return "Loop";
  }
  // Reached only by a value that is none of the four, such as a number cast to the enum; without
  // it the function would run off its end, which is undefined behaviour.
  return "";
}

// An empty filter matches no status at all, so "no restriction" has to be expressed by the caller
// in another way. Duplicates in the list do no harm.
bool StatusFilter::matches(TaskStatus status) const {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

namespace {

// Decodes into a local first and assigns the filter only on success, so a failed attempt leaves
// `out` as it was for whoever tries the other form.
json::Result<void> read_one_status(json::Decoder& in, StatusFilter& out) {
  TaskStatus status{};
  if (auto read = json::decode(in, status); !read) return read;
  out = StatusFilter{.shape = StatusFilter::Shape::one, .statuses = {status}};
  return {};
}

// Follows the same rule as the single form: the list is moved into the filter once it has been
// read whole. A list of one keeps the list shape and is not folded into the single form.
json::Result<void> read_status_list(json::Decoder& in, StatusFilter& out) {
  std::vector<TaskStatus> statuses;
  if (auto read = json::decode(in, statuses); !read) return read;
  out = StatusFilter{.shape = StatusFilter::Shape::list, .statuses = std::move(statuses)};
  return {};
}

// Never called by the program (the filter is only read); kept so the description is whole.
void write_status_filter(json::Encoder& out, StatusFilter const& filter) {
  // Shape and statuses are separate members and can disagree. The size test keeps front() off an
  // empty vector, where it would be undefined, and sends a single shape with none or several
  // statuses to the list form.
  if (filter.shape == StatusFilter::Shape::one && filter.statuses.size() == 1)
    json::encode(out, filter.statuses.front());
  else
    json::encode(out, filter.statuses);
}

}  // namespace

// The input has no key that names its form, so the description holds one reader for each. "done"
// gives the shape one and ["done"] the shape list, yet both match the same tasks; the shape
// matters only for writing the filter back in the form it had.
json::Untagged<StatusFilter> const& json_untagged(std::type_identity<StatusFilter>) {
  static json::Untagged<StatusFilter> const description("StatusFilter", {&read_one_status, &read_status_list},
                                                        &write_status_filter);
  return description;
}

}  // namespace quillop::task_center
