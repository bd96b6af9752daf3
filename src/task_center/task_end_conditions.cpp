/*
 * Builds the end conditions from the cron surface's values and describes their JSON form.
 */
#include "task_center/task_end_conditions.hpp"

#include "json/record.hpp"

namespace quillop::task_center {

TaskEndConditions TaskEndConditions::from(std::optional<time::UtcDateTime> deadline,
                                          std::optional<std::uint32_t> max_executions, bool ai_can_exit) {
  TaskEndConditions out;
  // An absent deadline stays absent; a 0 in its place would mean the start of 1970. One and a half
  // seconds after the epoch gives 1500, and half a millisecond before it gives -1.
  if (deadline) out.deadline = time::unix_millis(*deadline);
  // A limit of 0 is kept as a limit and does not turn into "no limit".
  out.max_executions = max_executions;
  out.ai_can_exit = ai_can_exit;
  return out;
}

json::Record<TaskEndConditions> const& json_record(std::type_identity<TaskEndConditions>) {
  static auto const description = json::Record<TaskEndConditions>("TaskEndConditions")
                                      .optional("deadline", &TaskEndConditions::deadline)
                                      .optional("maxExecutions", &TaskEndConditions::max_executions)
                                      .defaulted("aiCanExit", &TaskEndConditions::ai_can_exit);
  return description;
}

}  // namespace quillop::task_center
