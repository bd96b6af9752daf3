/*
 * Turns a scheduled task or a goal into one HTTP POST to a session's sidecar and reads the answer
 * back as a `BackgroundTurnResponse`. The cron and goal entry points only fill a `BackgroundTurn`;
 * `execute_background_turn` then finds or starts the sidecar, asks the optional dispatch check,
 * posts the body and sorts the outcome. An error result means that the turn was not started. Once
 * the request may have reached the sidecar, a failed exchange instead yields a response marked
 * `termination_unconfirmed`, so callers must look at that flag as well as at the error.
 */
#include "session_sidecar/cron_execute.hpp"

#include "log/logger.hpp"
#include "log/perf_trace.hpp"
#include "text/utf8_prefix.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "net/body_text.hpp"
#include "net/http_client.hpp"
#include "sidecar/exchange.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "task_center/task.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <exception>
#include <limits>

namespace quillop::session_sidecar::cron_execute {

using log::LogLevel;
using log::perf_trace::PerfTrace;
using Clock = std::chrono::steady_clock;

// The `std::type_identity` argument carries no data and only selects the overload for this type.
// The quoted keys are the names on the wire, so renaming a C++ member is harmless while renaming a
// key changes the request.
json::Record<CronExecutePayload> const& json_record(std::type_identity<CronExecutePayload>) {
  using P = CronExecutePayload;
  // A function-local static is built on the first call, once even when threads race, so the
  // returned reference stays valid for later callers.
  static auto const record = json::Record<P>("CronExecutePayload")
                                 .required("taskId", &P::task_id)
                                 .required("queueId", &P::queue_id)
                                 .required("prompt", &P::prompt)
                                 .optional("managedKind", &P::managed_kind)
                                 .required("initializeSession", &P::initialize_session)
                                 .optional("sessionId", &P::session_id)
                                 .optional("aiCanExit", &P::ai_can_exit)
                                 .optional("permissionMode", &P::permission_mode)
                                 .optional("model", &P::model)
                                 .optional("providerId", &P::provider_id)
                                 .optional("runtime", &P::runtime)
                                 .optional("runtimeConfig", &P::runtime_config)
                                 .optional("mcpEnabledServers", &P::mcp_enabled_servers)
                                 .optional("runMode", &P::run_mode)
                                 .optional("intervalMinutes", &P::interval_minutes)
                                 .optional("executionNumber", &P::execution_number)
                                 .optional("scheduleKind", &P::schedule_kind)
                                 .optional("activationEvent", &P::activation_event);
  return record;
}

// Every key is required here, unlike in the cron payload, so a goal turn has no absent fields to
// allow for.
json::Record<GoalExecutePayload> const& json_record(std::type_identity<GoalExecutePayload>) {
  using P = GoalExecutePayload;
  static auto const record =
      json::Record<P>("GoalExecutePayload")
          .required("goalId", &P::goal_id)
          .required("objective", &P::objective)
          .required("sessionId", &P::session_id)
          .required("turnNumber", &P::turn_number)
          .required("aiCanExit", &P::ai_can_exit)
          .required("permissionMode", &P::permission_mode)
          .required("queueId", &P::queue_id)
          .required("expectedControlRevision", &P::expected_control_revision);
  return record;
}

// Only `success` is declared required. This record reads the sidecar's answer in
// `read_background_turn_response`.
json::Record<BackgroundTurnResponse> const& json_record(
    std::type_identity<BackgroundTurnResponse>) {
  using R = BackgroundTurnResponse;
  static auto const record =
      json::Record<R>("BackgroundTurnResponse")
          .required("success", &R::success)
          .optional("error", &R::error, json::Skip::never)
          .optional("sessionId", &R::session_id, json::Skip::never)
          .optional("exitReason", &R::exit_reason, json::Skip::never)
          .defaulted("turnDispatched", &R::turn_dispatched)
          .optional("aiRequestedExit", &R::ai_requested_exit, json::Skip::never)
          .optional("outputText", &R::output_text, json::Skip::never)
          .defaulted("terminationUnconfirmed", &R::termination_unconfirmed);
  return record;
}

// `start` is taken by value so that its strings can be moved into the payload, whereas the task is
// only read and its fields are copied.
CronExecutePayload cron_payload_for_task(task_center::Task const& task, CronTurnStart start) {
  using task_center::TaskExecutionMode;
  CronExecutePayload payload;
  payload.task_id = task.id;
  payload.queue_id = std::move(start.queue_id);
  payload.prompt = std::move(start.prompt);
  payload.managed_kind = task.managed_kind;
  payload.initialize_session = start.initialize_session;
  payload.session_id = std::move(start.session_id);
  // A task without end conditions yields an explicit false here, not an absent value.
  payload.ai_can_exit = task.end_conditions ? task.end_conditions->ai_can_exit : false;
  payload.permission_mode = task.permission_mode;
  // These five settings are filled only for the turn that initializes the session; on later turns
  // they stay absent. `cron_payload_text` drops the same five, so a setting added here belongs in
  // that list too.
  if (start.initialize_session) {
    payload.model = task.model;
    payload.provider_id = task.provider_id;
    payload.runtime = task.runtime;
    payload.runtime_config = task.runtime_config;
    payload.mcp_enabled_servers = task.mcp_enabled_servers;
  }
  payload.run_mode =
      task.run_mode == task_center::TaskRunMode::single_session ? "single_session" : "new_session";
  payload.interval_minutes = task.interval_minutes;
  // The number sent is that of the run about to happen: a count of 4 gives 5. At the largest
  // uint32_t, 4294967295, the count is sent unchanged, because adding one would wrap to 0.
  payload.execution_number = task.execution_count == std::numeric_limits<uint32_t>::max()
                                 ? task.execution_count
                                 : task.execution_count + 1;
  // A recurring task is "cron" when it has a cron expression and "every" otherwise; one-off and
  // scheduled tasks are both "at". A loop task leaves `schedule_kind` absent.
  switch (task.execution_mode) {
    case TaskExecutionMode::once:
    case TaskExecutionMode::scheduled:
      payload.schedule_kind = "at";
      break;
    case TaskExecutionMode::recurring:
      payload.schedule_kind = task.cron_expression ? "cron" : "every";
      break;
    case TaskExecutionMode::loop:
      break;
  }
  payload.activation_event = std::move(start.activation_event);
  return payload;
}

// The settings are stripped from a copy, so the caller's payload stays whole. `execute_cron_task`
// relies on this: after building the body it still reads `runtime` and `runtime_config` from the
// payload for the sidecar overrides.
std::string cron_payload_text(CronExecutePayload const& payload) {
  if (payload.initialize_session) return json::to_text(payload);
  CronExecutePayload sent = payload;
  sent.model.reset();
  sent.provider_id.reset();
  sent.runtime.reset();
  sent.runtime_config.reset();
  sent.mcp_enabled_servers.reset();
  return json::to_text(sent);
}

std::string goal_payload_text(GoalExecutePayload const& payload) {
  return json::to_text(payload);
}

// The error is the reader's message with its position in the text. `execute_background_turn` does
// not pass it on as an error of its own but wraps it into an unconfirmed response.
std::expected<BackgroundTurnResponse, std::string> read_background_turn_response(
    std::string_view body) {
  auto read = json::from_text<BackgroundTurnResponse>(body);
  if (!read) return std::unexpected(read.error().render(json::Rendering::with_position));
  return std::move(*read);
}

// Describes a turn whose fate is unknown. `turn_dispatched` is false because no answer confirmed
// the dispatch, not because the turn is known not to have run; `termination_unconfirmed` is what
// tells the two apart.
BackgroundTurnResponse unconfirmed_transport_response(std::string session_id, std::string error) {
  BackgroundTurnResponse response;
  response.success = false;
  response.error = std::move(error);
  response.session_id = std::move(session_id);
  response.turn_dispatched = false;
  response.termination_unconfirmed = true;
  return response;
}

// Gives a source only for the two accepted texts: {"source":"system-cli"} yields "system-cli". A
// missing config, a config that is not an object, a `source` that is missing or not a string, and
// any other text all yield nothing, which leaves the override unset.
std::optional<std::string> runtime_source_from_runtime_config(
    std::optional<boost::json::value> const& runtime_config) {
  if (!runtime_config || !runtime_config->is_object()) return std::nullopt;
  auto const* source = runtime_config->as_object().if_contains("source");
  if (source == nullptr || !source->is_string()) return std::nullopt;
  std::string_view const text = source->as_string();
  if (text == "system-cli" || text == "managed-provider") return std::string(text);
  return std::nullopt;
}

namespace {

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

// Keeps an absent flag distinct from false in the log line; the perf trace, by contrast, records
// an absent flag as false.
std::string debug_flag(std::optional<bool> flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

// Holds a reference to the turn, so it must not outlive it; in `execute_background_turn` both live
// in the same coroutine frame. `started` is set when the timer is built, so the durations include
// ensuring the sidecar and the dispatch check, not just the HTTP exchange.
struct TurnTimer {
  BackgroundTurn const& turn;
  std::string runtime_label;
  Clock::time_point started = Clock::now();

  PerfTrace record(std::string_view status) const {
    PerfTrace record;
    record.trace = log::perf_trace::PerfTraceKind::background_job;
    record.phase = turn.phase;
    record.duration_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    record.status = std::string(status);
    record.session_id = turn.session_id;
    record.runtime = runtime_label;
    return std::move(record).detail("executionId", turn.turn_id);
  }
  void failed(std::string const& error) const {
    log::perf_trace::emit_perf_trace(record("error").detail("error", error));
  }
  // An answer that arrived but could not be read still names the status it came with.
  void failed_with_status(unsigned status, std::string const& error) const {
    log::perf_trace::emit_perf_trace(
        record("error").detail("statusCode", static_cast<uint64_t>(status)).detail("error", error));
  }
};

using Exchange = std::expected<net::Response, net::Failure>;

}  // namespace

// The parameters are taken by value because the coroutine suspends several times: they then live
// in its frame, where references to a caller's objects could dangle before the answer arrives.
boost::asio::awaitable<TurnResult> execute_background_turn(
    SessionContext context, BackgroundTurn turn, session_sidecar::keyed_lifecycle::SharedLifecycleGuard guard) {
  log(LogLevel::info, fmt::format("[sidecar] background turn {} called in workspace {}",
                                  turn.turn_id, turn.workspace_path));
  // The label serves the trace alone. An absent or empty runtime is shown as the built-in one,
  // without changing which runtime the ensure step is asked for.
  TurnTimer const timer{.turn = turn,
                        .runtime_label = turn.payload_runtime && !turn.payload_runtime->empty()
                                             ? *turn.payload_runtime
                                             : std::string(agent_runtime::runtime_identity::kBuiltinRuntime)};
  if (context.runtime == nullptr || !context.sidecars)
    co_return std::unexpected(std::string("[sidecar] background turn needs a runtime"));

  uint16_t port = 0;
  bool is_new = false;
  // A known port skips the ensure step and leaves `is_new` false. Nothing probes the port first,
  // so if nobody listens there any more, that shows up below as a connect failure.
  if (turn.known_port) {
    port = *turn.known_port;
  } else {
    // The fields are copied, not moved, because the session id is needed again for the unconfirmed
    // responses and the trace.
    session_lifecycle::EnsureRequest request{
        .session_id = turn.session_id,
        .workspace_path = turn.workspace_path,
        .owner = turn.owner,
        .runtime_override = turn.runtime_override,
        .runtime_source_override = turn.runtime_source_override};
    auto ensured = co_await session_lifecycle::
        ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
            context, std::move(request), std::move(guard));
    if (!ensured) {
      std::string const text = "ensure_sidecar failed: " + ensured.error().text();
      timer.failed(text);
      log(LogLevel::error, fmt::format("[sidecar] ensure_session_sidecar failed for task {}: {}",
                                       turn.turn_id, text));
      co_return std::unexpected(text);
    }
    port = ensured->port;
    is_new = ensured->is_new;
  }
  log(LogLevel::info, fmt::format("[sidecar] Background Sidecar ready for {} on port {} (isNew={})",
                                  turn.turn_id, port, is_new));
  // The ensure may have taken long enough for the caller to lose the right to send the turn
  // (a stop meanwhile found no healthy sidecar to tell); once posted, it could not be taken
  // back.
  if (turn.dispatch_check) {
    // The check yields a refusal text, or nothing when the turn may go ahead. It has to stay after
    // the ensure and before the POST; a refusal becomes the error result, and no trace record is
    // emitted for it.
    auto check = turn.dispatch_check();
    auto refusal = co_await std::move(check);
    if (refusal) {
      log(LogLevel::info,
          fmt::format("[sidecar] background turn {} not posted: {}", turn.turn_id, *refusal));
      co_return std::unexpected(std::move(*refusal));
    }
  }
  log(LogLevel::info,
      fmt::format("[sidecar] Executing background turn {} via http://127.0.0.1:{}{}", turn.turn_id,
                  port, turn.route));

  // The turn may last an hour; its exchange holds a socket and a timer, no thread.
  auto request = sidecar::sidecar_request("POST", port, turn.route, kBackgroundTurnRequestLimit);
  request.body = turn.body;
  // Both a returned failure and a thrown exception end up in this one variable, so the sorting
  // below handles them alike. An exception is given the `exchange` stage and thus counts as
  // unconfirmed, not as a refused connection.
  Exchange exchanged;
  try {
    exchanged = co_await context.sidecars->http().request(std::move(request));
  } catch (std::exception const& failure) {
    // An aborted turn: its transfer is gone already, and its end stays unconfirmed.
    exchanged = std::unexpected(
        net::Failure{.stage = net::FailureStage::exchange, .message = failure.what(), .status = 0});
  }

  // The stage decides the result. A `connect` failure is an error, so the caller may treat the
  // turn as not started; a failure at `body` or any other stage becomes an unconfirmed response,
  // because the sidecar may already be working on the turn.
  if (!exchanged) {
    auto const& failure = exchanged.error();
    if (failure.stage == net::FailureStage::body) {
      std::string text = "[sidecar] Failed to read response body: " + failure.message;
      timer.failed(text);
      co_return unconfirmed_transport_response(turn.session_id, std::move(text));
    }
    std::string text = "[sidecar] HTTP request failed: " + failure.message;
    timer.failed(text);
    // A refused connection never reached the sidecar: the turn did not start.
    if (failure.stage == net::FailureStage::connect) co_return std::unexpected(text);
    co_return unconfirmed_transport_response(turn.session_id, std::move(text));
  }

  std::string const body = net::body_text(*exchanged);
  log(LogLevel::info, fmt::format("[sidecar] Background turn {} response: status={}, body={}",
                                  turn.turn_id, net::status_text(exchanged->status),
                                  text::utf8_prefix(body, kLoggedBodyChars)));
  // The body is read whatever the HTTP status. A 500 with a readable body is returned as the
  // sidecar's own answer, and its status goes only to the log and the trace; an unreadable body
  // gives an unconfirmed response even with a 200.
  auto response = read_background_turn_response(body);
  if (!response) {
    std::string text = fmt::format("[sidecar] Failed to parse response JSON: {} (body: {})",
                                   response.error(), body);
    timer.failed_with_status(exchanged->status, text);
    co_return unconfirmed_transport_response(turn.session_id, std::move(text));
  }
  log(LogLevel::info,
      fmt::format("[sidecar] Background turn {} parsed response: success={}, error={}, "
                  "ai_requested_exit={}",
                  turn.turn_id, response->success, sidecar::debug_optional(response->error),
                  debug_flag(response->ai_requested_exit)));
  // "ok" or "error" follows the `success` field of the answer, not the HTTP status, which is
  // recorded beside it.
  log::perf_trace::emit_perf_trace(
      timer.record(response->success ? "ok" : "error")
          .detail("statusCode", static_cast<uint64_t>(exchanged->status))
          .detail("isNewSidecar", is_new)
          .detail("aiRequestedExit", response->ai_requested_exit.value_or(false)));
  co_return std::move(*response);
}

// The session id is optional in the payload but needed here, since it names the sidecar to ensure;
// without it the call fails before anything is started or sent.
boost::asio::awaitable<TurnResult> execute_cron_task(SessionContext context, sidecar::SidecarOwner owner,
                                                     std::string workspace_path,
                                                     CronExecutePayload payload,
                                                     std::optional<uint16_t> known_port,
                                                     session_sidecar::keyed_lifecycle::SharedLifecycleGuard guard,
                                                     DispatchCheck dispatch_check) {
  if (!payload.session_id)
    co_return std::unexpected("[sidecar] execute_cron_task requires session_id for task " +
                              payload.task_id);
  // The payload is read several times in this list, so its fields are copied and only the other
  // arguments are moved. The overrides come from the full payload: on a turn that does not
  // initialize the session, a `runtime` still present is left out of the body yet passed to the
  // ensure step.
  BackgroundTurn turn{
      .turn_id = payload.task_id,
      .workspace_path = std::move(workspace_path),
      .session_id = *payload.session_id,
      .owner = std::move(owner),
      .route = std::string(kCronRoute),
      .phase = "task_execute",
      .body = cron_payload_text(payload),
      .payload_runtime = payload.runtime,
      .known_port = known_port,
      .runtime_override = payload.runtime,
      .runtime_source_override = runtime_source_from_runtime_config(payload.runtime_config),
      .dispatch_check = std::move(dispatch_check)};
  auto result =
      co_await execute_background_turn(std::move(context), std::move(turn), std::move(guard));
  co_return result;
}

// A goal turn names no runtime, so its trace shows the built-in label and the ensure step gets no
// override. No dispatch check is set either, so the turn is posted as soon as a port is known.
boost::asio::awaitable<TurnResult> execute_goal_turn(SessionContext context, sidecar::SidecarOwner owner,
                                                     std::string workspace_path,
                                                     GoalExecutePayload payload,
                                                     std::optional<uint16_t> known_port,
                                                     session_sidecar::keyed_lifecycle::SharedLifecycleGuard guard) {
  BackgroundTurn turn{.turn_id = payload.goal_id,
                      .workspace_path = std::move(workspace_path),
                      .session_id = payload.session_id,
                      .owner = std::move(owner),
                      .route = std::string(kGoalRoute),
                      .phase = "goal_execute",
                      .body = goal_payload_text(payload),
                      .payload_runtime = std::nullopt,
                      .known_port = known_port,
                      .runtime_override = std::nullopt,
                      .runtime_source_override = std::nullopt};
  auto result =
      co_await execute_background_turn(std::move(context), std::move(turn), std::move(guard));
  co_return result;
}

}  // namespace quillop::session_sidecar::cron_execute
