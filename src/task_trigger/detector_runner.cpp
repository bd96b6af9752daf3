/*
 * Takes one detector request to a single success or coded failure. The coroutine waits for one of
 * a fixed number of process-wide permits, builds the JSON input, and hands a self-contained job to
 * the blocking pool. There the executable is resolved, the process is run, and its end is judged
 * in a fixed order before its output is parsed. Expected faults come back as values inside the
 * result; aborting the awaiting task still travels as an exception.
 */
#include "task_trigger/detector_runner.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "sidecar/services.hpp"
#include "task_trigger/detector_streams.hpp"
#include "task_trigger/executable.hpp"
#include "time/uuid.hpp"

namespace quillop::task_trigger {
namespace {

// One detector permit, given back when the holder goes (on whichever thread that is).
class DetectorPermit {
 public:
  // Adopts a permit the caller has already acquired; constructing this without a successful
  // `try_acquire` would release one permit too many.
  explicit DetectorPermit(runtime::Semaphore& permits) : permits_(&permits) {}
  // The source is left null, so a permit that moves from the coroutine into the job is still
  // released exactly once.
  DetectorPermit(DetectorPermit&& other) noexcept
      : permits_(std::exchange(other.permits_, nullptr)) {}
  DetectorPermit& operator=(DetectorPermit&&) = delete;
  DetectorPermit(DetectorPermit const&) = delete;
  DetectorPermit& operator=(DetectorPermit const&) = delete;
  ~DetectorPermit() {
    if (permits_ != nullptr) permits_->release();
  }

 private:
  runtime::Semaphore* permits_;
};

// For runs that end before there is a process to measure: the duration is 0 and there is no stderr
// tail.
DetectorRunFailure admission_failure(std::string code, std::string message,
                                     runtime::Clock const& clock) {
  return failure(std::move(code), std::move(message), 0, std::nullopt, clock);
}

DetectorRunFailure canceled(std::int64_t duration_ms, std::optional<std::string> stderr_tail,
                            runtime::Clock const& clock) {
  return failure("detector_canceled", "Detector invocation was canceled", duration_ms,
                 std::move(stderr_tail), clock);
}

}  // namespace

// The flag is stored before the notification, so a waiter woken by it finds the flag already true.
void DetectorExecutionLifecycle::finish() const {
  finished->store(true);
  finished_notify->notify_one();
}

std::shared_ptr<runtime::Notify> DetectorExecutionLifecycle::make_notify() {
  return std::make_shared<runtime::Notify>();
}

// An absent timeout takes the default, and the clamp then applies to either source. A configured 0
// therefore becomes the minimum rather than "no timeout".
std::uint64_t effective_detector_timeout_ms(std::optional<std::uint64_t> timeout_ms) {
  return std::clamp(timeout_ms.value_or(kDefaultDetectorTimeoutMs), kMinDetectorTimeoutMs,
                    kMaxDetectorTimeoutMs);
}

// All callers share this one semaphore, so the limit holds across the whole process, not per
// workspace or per task.
runtime::Semaphore& detector_semaphore() {
  // Never destroyed: a blocking run may give its permit back while statics are torn down.
  static auto* permits = new runtime::Semaphore(kDetectorPermits);
  return *permits;
}

DetectorRunFailure start_failure(DetectorStartFailure const& failure_found,
                                 runtime::Clock const& clock) {
  switch (failure_found.kind) {
    case DetectorStartFailure::Kind::cwd_invalid:
      return failure("detector_cwd_invalid",
                     "Detector cwd does not exist or is not a directory: " + failure_found.detail,
                     failure_found.duration_ms, std::nullopt, clock);
    case DetectorStartFailure::Kind::spawn_blocked:
      return failure(
          "detector_spawn_blocked",
          "Detector process creation is blocked during shutdown: " + failure_found.detail,
          failure_found.duration_ms, std::nullopt, clock);
    // Leaves the switch for the general spawn failure below.
    case DetectorStartFailure::Kind::spawn_failed:
      break;
  }
  return failure("detector_spawn_failed", "Failed to spawn Detector: " + failure_found.detail,
                 failure_found.duration_ms, std::nullopt, clock);
}

// Turns a finished process into the run's result. The first matching test decides, so the order is
// the precedence: a failed wait, then cancel, timeout, output overflow, stdin failure, missing
// status, nonzero exit, bad UTF-8, and last a refused answer.
DetectorRunResult judge_detector_end(DetectorProcessEnd end, std::string const& invocation_id,
                                     std::chrono::milliseconds timeout,
                                     runtime::Clock const& clock) {
  auto const duration = end.duration_ms;
  // Copies `end.stderr_tail` on each call because `end` is captured by reference; the tail may be
  // moved out only once no further failure can be built, as the success return does.
  auto fail = [&](std::string code, std::string message) {
    return failure(std::move(code), std::move(message), duration, end.stderr_tail, clock);
  };
  if (end.wait_error)
    return std::unexpected(
        fail("detector_wait_failed", "Failed to wait for Detector: " + *end.wait_error));
  if (end.stop == DetectorStop::canceled)
    return std::unexpected(canceled(duration, end.stderr_tail, clock));
  if (end.stop == DetectorStop::timed_out) {
    auto timed_out =
        fail("detector_timeout", fmt::format("Detector exceeded timeoutMs={}", timeout.count()));
    // Set only on this path; other failures built here leave `timed_out` absent, which keeps the
    // key out of the written error.
    timed_out.error.timed_out = true;
    return std::unexpected(std::move(timed_out));
  }
  // Output of exactly `kDetectorStdoutCap` bytes passes; one byte more is refused even if neither
  // overflow mark was set.
  if (end.stop == DetectorStop::overflowed || end.stdout_overflowed ||
      end.stdout_bytes.size() > kDetectorStdoutCap)
    return std::unexpected(
        fail("detector_stdout_overflow",
             fmt::format("Detector stdout exceeded {} bytes", kDetectorStdoutCap)));
  if (end.stdin_error) return std::unexpected(fail("detector_stdin_failed", *end.stdin_error));
  if (!end.status)
    return std::unexpected(fail("detector_wait_failed", "Detector ended without an exit status"));
  // Computed before the exit status is examined because both branches need it: a nonzero exit
  // attaches stdout only when it is valid UTF-8, and a clean exit is refused when it is not.
  auto const fault = utf8_fault_text(end.stdout_bytes);
  if (!end.status->success()) {
    auto nonzero = fail("detector_nonzero_exit",
                        "Detector exited unsuccessfully: " + exit_status_text(*end.status));
    // A code is recorded only for a process that exited by itself: exit 3 gives `exit_code` 3,
    // while another kind of ending leaves it absent.
    if (end.status->kind == process::ExitStatus::Kind::exited)
      nonzero.error.exit_code = end.status->value;
    nonzero.error.signal = exit_signal(*end.status);
    if (!fault) nonzero.stdout_text = std::move(end.stdout_bytes);
    return std::unexpected(std::move(nonzero));
  }
  if (fault)
    return std::unexpected(
        fail("detector_stdout_invalid_utf8", "Detector stdout is not UTF-8: " + *fault));
  // The parser requires UTF-8 within the size cap, and both have been established by this point.
  auto parsed = parse_detector_output(end.stdout_bytes);
  if (!parsed) {
    auto refused = fail(std::move(parsed.error().code), std::move(parsed.error().message));
    // The bytes can be moved now because the parser only viewed them and the error owns its
    // strings.
    refused.stdout_text = std::move(end.stdout_bytes);
    return std::unexpected(std::move(refused));
  }
  return run_success(invocation_id, std::move(*parsed), duration, std::move(end.stderr_tail));
}

DetectorRunResult run_command_blocking(DetectorProcessContext const& context,
                                       DetectorLaunch const& launch,
                                       std::string const& invocation_id) {
  auto end = run_detector_process(context, launch);
  if (!end) return std::unexpected(start_failure(end.error(), context.clock));
  return judge_detector_end(std::move(*end), invocation_id, launch.timeout, context.clock);
}

// The parameters are taken by value so that the coroutine frame owns them across suspensions;
// `detector` points into `request.trigger`, which must stay unmoved until the job has been built.
boost::asio::awaitable<DetectorRunResult> run_command_detector(
    DetectorRunnerContext context, DetectorRunRequest request,
    std::shared_ptr<std::atomic<bool> const> cancel_requested) {
  auto const services = context.sidecars;
  auto& clock = services->clock();

  auto const* detector = std::get_if<task_center::CommandDetector>(&request.trigger.detector);
  if (detector == nullptr)
    co_return std::unexpected(admission_failure(
        "detector_not_command", "always detector does not run a subprocess", clock));
  auto const timeout =
      std::chrono::milliseconds(effective_detector_timeout_ms(detector->timeout_ms));

  auto& permits = detector_semaphore();
  while (true) {
    // Checked before every attempt, so a run canceled while queued ends with duration 0 and never
    // takes a permit.
    if (cancel_requested->load()) co_return std::unexpected(canceled(0, std::nullopt, clock));
    if (permits.try_acquire()) break;
    co_await clock.sleep_for(context.timings.permit_retry);
  }
  // There is no suspension between the acquire and this holder, so an aborted wait cannot leave a
  // permit unreturned.
  DetectorPermit permit(permits);

  std::string const invocation_id = request.invocation_id.empty()
                                        ? time::Uuid::random_v4().to_string()
                                        : std::move(request.invocation_id);
  // `checked_at_ms` is read after the permit is obtained, so it tells when the run was admitted,
  // not when it was requested.
  auto const input = serialize_invocation_input(build_invocation_input(InvocationInputParts{
      .invocation_id = invocation_id,
      .task_id = request.task_id,
      .cause = request.cause,
      .scheduled_at_ms = request.scheduled_at,
      .checked_at_ms = clock.system_now().count(),
      .checkpoint = std::move(request.checkpoint),
      .checkpoint_revision = request.checkpoint_revision,
      .checkpoint_updated_at_ms = request.checkpoint_updated_at,
  }));

  // The detector's own cwd wins over the workspace path. `executable` stays empty until the job
  // resolves it.
  DetectorLaunch launch{
      .executable = {},
      .args = detector->command.args,
      .cwd = detector->command.cwd ? std::filesystem::path(*detector->command.cwd)
                                   : std::filesystem::path(request.workspace_path),
      .input = input,
      .timeout = timeout,
      .cancel_requested = cancel_requested,
  };
  // The job owns its captures, the permit included, so it does not depend on the coroutine frame.
  // If the awaiting task goes away while the job runs, the permit stays taken until the job itself
  // is destroyed.
  auto job = [services, timings = context.timings, launch = std::move(launch),
              executable = detector->command.executable, invocation_id,
              permit = std::move(permit)]() mutable -> DetectorRunResult {
    // Resolved on the pool: the lookup reads the file system, and its first use asks the login
    // shell for its search path.
    auto resolved = resolve_executable(services->host(), executable);
    if (!resolved)
      return std::unexpected(
          admission_failure("detector_executable_not_found", resolved.error(), services->clock()));
    launch.executable = std::move(*resolved);
    DetectorProcessContext const process_context{
        .clock = services->clock(),
        .timings = timings,
        .update_gate = services->update_gate(),
        .tool_search_path = services->host().tool_search_path(),
    };
    return run_command_blocking(process_context, launch, invocation_id);
  };
  auto work = services->runtime().spawn_blocking(std::move(job));
  // The handler order matters: `system_error` derives from `std::exception`, so with the general
  // handler first an abort would be reported as a worker failure.
  try {
    co_return co_await std::move(work);
  } catch (boost::system::system_error const&) {
    // The awaiting task was aborted (or the runtime is stopping, which aborts it too).
    throw;
  } catch (std::exception const& error) {
    co_return std::unexpected(admission_failure(
        "detector_worker_failed", std::string("Detector worker failed: ") + error.what(), clock));
  }
}

}  // namespace quillop::task_trigger
