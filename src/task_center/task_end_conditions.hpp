#pragma once

// When a recurring task stops being run. No member is required: {} and [] read as no
// limits with `aiCanExit` true, and `aiCanExit` is always written. Whether a limit has been
// reached is the scheduler's test.

#include <cstdint>
#include <optional>
#include <type_traits>

#include "time/rfc3339.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::task_center {

struct TaskEndConditions {
  std::optional<std::int64_t> deadline;  // milliseconds since the Unix epoch
  std::optional<std::uint32_t> max_executions;
  bool ai_can_exit = true;

  // The conditions of the cron surface, whose deadline is a UTC date-time of any year 0000
  // to 9999: it becomes whole milliseconds, rounded towards the past; the other two are
  // copied. Cannot fail.
  static TaskEndConditions from(std::optional<time::UtcDateTime> deadline, std::optional<std::uint32_t> max_executions,
                                bool ai_can_exit);

  friend bool operator==(TaskEndConditions const&, TaskEndConditions const&) = default;
};

json::Record<TaskEndConditions> const& json_record(std::type_identity<TaskEndConditions>);

}  // namespace quillop::task_center
