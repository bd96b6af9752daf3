#pragma once

// One task turn in its session's sidecar: the prepared payload posted through the background
// turn exchange, the decision whether the task keeps its owner on that sidecar, and the
// answer reduced to a `TaskExecutionOutcome`. Also the release of a task's session owners and
// the stop of a turn in flight ("/task/stop").
//
// Nothing here changes the task, takes a task-control lock or emits a task event: the claimed
// run commits afterwards.
//
// Thread-safety: runs on the runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/executions.hpp"

namespace quillop::session_sidecar {
struct SessionContext;
}

namespace quillop::task_scheduler {

inline constexpr std::string_view kSidecarStateUnavailable = "SidecarManager state not available";

struct TaskExecutionOutcome {
  std::optional<std::string> error;
  std::optional<std::string> exit_reason;  // only when the agent asked to end the task
  std::optional<std::string> output_text;
  std::optional<std::string> session_id;  // the answer's, else the reserved one
  std::uint64_t duration_ms = 0;
  bool success = false;
  bool turn_dispatched = false;
  bool termination_unconfirmed = false;
};

// "at" (once, scheduled), "cron" or "every" (recurring, by whether a cron expression is
// set), none for loops.
std::optional<std::string> schedule_kind(task_center::Task const& task);

// The turn. An error text: no turn reached a sidecar. `lifecycle_hold` is let go as soon as
// the sidecar is ensured.
boost::asio::awaitable<std::expected<TaskExecutionOutcome, std::string>> execute_task(
    CoreRef core, std::optional<boost::json::value> activation, std::string session_id,
    framework::AppHandle app, task_center::Task const& task, std::string execution_id,
    SharedLifecycleGuard lifecycle_hold, bool unborn);

// Removes the task's owner from the session's sidecar; a failure is only logged.
void release_task_owner(session_sidecar::SessionContext const& sessions, std::string const& task_id,
                        std::string const& session_id);
// Releases the given session and, for a single-session task, its preselected (as stored) or
// first bound session, each once. Nothing without sidecar services.
void release_task_sessions(framework::AppHandle const& app, task_center::Task const& task,
                           std::optional<std::string> session_id);

// Asks the session's sidecar to end the turn `queue_id`; success also when there is no session
// or no healthy sidecar. The error is the reason text.
boost::asio::awaitable<std::expected<void, std::string>> stop_task_turn(
    CoreRef core, framework::AppHandle app, task_center::Task const& task,
    std::optional<std::string> session_id, std::string queue_id);
// Confirmed only by a 2xx status and a JSON object whose "success" is true.
std::expected<void, std::string> validate_task_stop_confirmation(std::uint16_t status,
                                                                 std::string_view body);

}  // namespace quillop::task_scheduler
