#pragma once

// Running one invocation of a command detector, turned into exactly one result: a
// `DetectorRunSuccess` (the detector answered a valid decision) or a `DetectorRunFailure`
// (a coded error with the run's duration). Nothing else ever comes back, nothing is thrown,
// nothing is logged, and no trigger state is read or written: committing is the caller's.
//
// Two halves. `run_command_detector` runs on the runtime: it takes one of the process's four
// detector permits (trying every `Timings::permit_retry`, looking at the cancel flag before
// each try), builds the versioned request and hands the run to the blocking pool, where the
// program is resolved and `run_command_blocking` starts the child (see detector_process.hpp),
// waits for its end and judges it. The permit is held until the blocking run has returned,
// also when the awaiting coroutine is cancelled meanwhile.
//
// `DetectorExecutionLifecycle` ties an invocation to the scheduler: its cancel flag is the one
// way to stop a running detector from outside (seen within a permit retry while waiting, within
// a child poll while the child runs); `finished` and `finished_notify` belong to the caller,
// which sets them once the runner has returned, so that a stop waiting for the detector's end
// can go on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "task_center/task_trigger.hpp"
#include "task_trigger/detector_process.hpp"
#include "task_trigger/detector_protocol.hpp"
#include "task_trigger/timings.hpp"

namespace quillop::runtime {
class Clock;
class Notify;
class Semaphore;
}  // namespace quillop::runtime
namespace quillop::sidecar {
class SidecarServices;
}

namespace quillop::task_trigger {

// How many detectors the process runs at once.
inline constexpr std::size_t kDetectorPermits = 4;
// The time-out of a trigger that names none, and the bounds every time-out is held to.
inline constexpr std::uint64_t kDefaultDetectorTimeoutMs = 30'000;
inline constexpr std::uint64_t kMinDetectorTimeoutMs = 1'000;
inline constexpr std::uint64_t kMaxDetectorTimeoutMs = 300'000;

// Everything the caller decides about one invocation.
struct DetectorRunRequest {
  // The invocation's id: the caller's registration of the run, which an approved activation
  // is bound to as its queue id, so the detector can relate its run to what it caused.
  // Empty: the runner makes a fresh random one.
  std::string invocation_id{};
  std::string task_id;         // the invocation's taskId
  std::string workspace_path;  // the working folder when the command names no cwd
  task_center::TaskTrigger trigger;
  DetectorInvocationCause cause = DetectorInvocationCause::scheduled;
  std::optional<std::int64_t> scheduled_at;  // ms since the Unix epoch
  std::optional<JsonObject> checkpoint;
  std::uint64_t checkpoint_revision = 0;
  std::optional<std::int64_t> checkpoint_updated_at;  // ms since the Unix epoch
};

// The control handles of one invocation. Copies share the three handles; a default-made
// value holds fresh ones (cancel and finished false, no stored wake-up).
struct DetectorExecutionLifecycle {
  // Set by the scheduler's stop or shutdown: the invocation ends as soon as it can.
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  // Set by the owner of the invocation once the runner has returned (or when it ends before
  // starting it): the detector's process group is gone or was never started.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // Woken once right after `finished` is set; a wake-up nobody waits for is kept.
  std::shared_ptr<runtime::Notify> finished_notify = make_notify();

  // Fresh handles.
  static DetectorExecutionLifecycle create() { return {}; }

  // Ends the detector phase: sets `finished`, then wakes one waiter of `finished_notify`.
  void finish() const;

 private:
  static std::shared_ptr<runtime::Notify> make_notify();
};

// What a run works with. The sidecar services give the blocking pool, the clock, the update
// gate and the host (the application's Node.js runtime and the tool search path).
struct DetectorRunnerContext {
  std::shared_ptr<sidecar::SidecarServices const> sidecars;  // never null
  Timings timings{};
};

// The trigger's time-out, or the default, held to 1000..300000 ms.
std::uint64_t effective_detector_timeout_ms(std::optional<std::uint64_t> timeout_ms);

// The process's detector permits (`kDetectorPermits`), made on first use and never closed.
runtime::Semaphore& detector_semaphore();

// Runs one invocation; see the header comment. `cancel_requested` is the invocation's cancel
// flag (never null). Runs on the runtime; the services outlive the returned awaitable.
boost::asio::awaitable<DetectorRunResult> run_command_detector(
    DetectorRunnerContext context, DetectorRunRequest request,
    std::shared_ptr<std::atomic<bool> const> cancel_requested);

// The blocking half, for a resolved executable: starts the child, waits for its end and
// judges it. `invocation_id` becomes the success's invocationId. Blocks for the child's life:
// only on the blocking pool. Throws std::system_error when a stream thread cannot start.
DetectorRunResult run_command_blocking(DetectorProcessContext const& context,
                                       DetectorLaunch const& launch,
                                       std::string const& invocation_id);

// The judgement of a child that ran, first match wins: canceled, timed out, output beyond the
// cap, a failed input write, no exit status, a nonzero exit, output that is not UTF-8, an
// answer the protocol refuses; otherwise the success. A failed status poll is judged before
// all of them. Errors are stamped with `clock`'s system time.
DetectorRunResult judge_detector_end(DetectorProcessEnd end, std::string const& invocation_id,
                                     std::chrono::milliseconds timeout,
                                     runtime::Clock const& clock);

// The failure of a child that never started.
DetectorRunFailure start_failure(DetectorStartFailure const& failure, runtime::Clock const& clock);

}  // namespace quillop::task_trigger
