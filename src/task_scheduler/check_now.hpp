#pragma once

// A task's trigger outside its schedule: check-now (a detector check at once, committed as a
// scheduled one would be, never blocking or finishing the task by its answer), the checkpoint
// reset (forget the detector's checkpoint), and the trigger test run (a detector run against a
// checkpoint snapshot that commits nothing). Check-now and the reset live on the controller;
// the test run's two halves are here for the trigger-test surfaces.
//
// Check-now and the reset only try the task's control lock, so they refuse at once while a
// stop, a start, another check-now, a reset or a trigger test of the task holds it.
//
// Thread-safety: runs on the runtime.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "task_scheduler/detector_check.hpp"
#include "task_scheduler/executions.hpp"
#include "task_trigger/detector_protocol.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_scheduler {

// The answer of check-now: the state as read back after the check and its last outcome.
struct TaskTriggerCheckNowResult {
  std::optional<task_trigger::TaskTriggerRuntimeOutcome> outcome;
  task_trigger::TaskTriggerRuntimeState state;
};
// {"outcome","state"} in that order; "outcome" null when the state has none.
boost::json::value to_json(TaskTriggerCheckNowResult const& result);

// The checkpoint a test run feeds its detector.
struct DetectorTestCheckpoint {
  std::optional<task_trigger::JsonObject> checkpoint;
  std::uint64_t checkpoint_revision = 0;
  std::optional<std::int64_t> checkpoint_updated_at;
  friend bool operator==(DetectorTestCheckpoint const&, DetectorTestCheckpoint const&) = default;
};

// An explicit checkpoint a caller gives (an object, or none for null) replaces the stored
// one at revision 0 with no update time; without one, the stored checkpoint as it stands.
DetectorTestCheckpoint detector_test_checkpoint_snapshot(
    task_trigger::TaskTriggerRuntimeState const& state,
    std::optional<std::optional<task_trigger::JsonObject>> const& override_checkpoint);

// Runs the detector of `request` once under the caller's registration (`claim`, with its
// `lifecycle`), then ends the detector phase and settles the claim, and answers the runner's
// result unchanged. Commits nothing: no trigger state, no task change, no trigger event.
boost::asio::awaitable<task_trigger::DetectorRunResult> run_test_detector_claimed(
    CoreRef core, task_trigger::DetectorRunRequest request, ExecutionClaimGuard claim,
    DetectorExecutionLifecycle lifecycle);

}  // namespace quillop::task_scheduler
