#pragma once

// Trying a trigger's detector once, now, without changing anything: the task test runs the
// detector of a saved task against its stored checkpoint (or one the caller gives); the
// definition test (`test_trigger_spec`) runs a trigger that is saved nowhere, optionally on
// behalf of an owner task. Both are members of
// the controller (see controller.hpp); what they are asked with and the refusal codes live
// here so that the surfaces calling them (the interface's command, the management API's
// route) share one vocabulary.
//
// A test answers a `DetectorRunResult` and nothing else: a refusal is a `DetectorRunFailure`
// with one of the codes below, durationMs 0, no stdout, stamped with the scheduler's clock.
// Nothing is committed: no trigger state, no counter, no task change, no run.
//
// The task-control lock of the task (or owner) is only tried, never waited for, and is let go
// as soon as the run has started on a task of its own; the detector then runs under the claim
// in the executions map. While the caller waits, a guard holds the invocation's cancel flag:
// a caller that gives up before the run ends (its coroutine destroyed) or a run task that
// fails sets it, so the detector's process group is ended rather than left to its time-out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "task_center/task_trigger.hpp"
#include "task_trigger/detector_protocol.hpp"

namespace quillop::task_scheduler {

inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kDetectorSpecInvalid = "detector_spec_invalid";
inline constexpr std::string_view kDetectorNotCommand = "detector_not_command";
inline constexpr std::string_view kDetectorBusy = "detector_busy";
inline constexpr std::string_view kDetectorUnavailable = "detector_unavailable";
inline constexpr std::string_view kTaskStoreUnavailable = "task_store_unavailable";
inline constexpr std::string_view kTaskNotFound = "task_not_found";
inline constexpr std::string_view kTaskDeleted = "task_deleted";
inline constexpr std::string_view kTriggerStateReadFailed = "trigger_state_read_failed";
inline constexpr std::string_view kSchedulerUnavailable = "scheduler_unavailable";
inline constexpr std::string_view kDetectorWorkerFailed = "detector_worker_failed";

inline constexpr std::string_view kSpecTestKeyPrefix = "detector-spec-test:";

// A task test's checkpoint in place of the stored one: absent (the stored checkpoint, its
// revision and update time), or given, which is an object or explicitly none (revision 0, no
// update time).
using CheckpointOverride = std::optional<std::optional<task_trigger::JsonObject>>;

// What a spec test runs: a definition that is stored nowhere.
struct TriggerSpecTest {
  task_center::TaskTrigger trigger{};
  std::string workspace_path{};                // handed to the detector unexamined
  std::optional<std::string> owner_task_id{};  // the task the definition is tested for
  std::optional<task_trigger::JsonObject> checkpoint{};
  std::optional<std::int64_t> checkpoint_updated_at{};  // ms since the Unix epoch
  std::uint64_t checkpoint_revision = 0;
};

}  // namespace quillop::task_scheduler
