/*
 * Runs one task turn through the session's sidecar, and afterwards releases the task's owner there
 * or stops the turn. execute_task prepares the workspace, takes the prompt from the stored task,
 * posts the payload and asks keeps_owner about the owner before it turns the answer into an
 * outcome. The execution id ties the steps together: the authorization checks use it, and it goes
 * out as the turn's queue id, the name under which stop_task_turn asks for a turn to end. The
 * store and the sidecar services may both be absent, so each use checks for them first.
 */
#include "task_scheduler/task_execution.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/try.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/cron_execute.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_release.hpp"
#include "sidecar/exchange.hpp"
#include "sidecar/services.hpp"
#include "task_scheduler/neighbour_services.hpp"
#include "task_scheduler/reservation.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/task_store.hpp"
#include "workspace_files/path_safety.hpp"

namespace quillop::task_scheduler {

namespace {

namespace cron_execute = session_sidecar::cron_execute;
using log::LogLevel;
using task_center::Task;

inline constexpr std::string_view kTaskStopRoute = "/task/stop";
inline constexpr std::string_view kStopNotConfirmed =
    "SessionEngine did not confirm the Task-scoped stop";

// Tasks without a managed kind, or with any other kind, skip the rule files.
bool needs_memory_rules(Task const& task) {
  return task.managed_kind &&
         (*task.managed_kind == "memory_molt" || *task.managed_kind == "memory_gardener");
}

std::expected<void, std::string> prepare_memory_rules(std::string const& workspace_path) {
  // The root is validated first, so a rejected path ends here before any rule file is made. Both
  // failures carry the same prefix, and execute_task passes the text on unchanged.
  auto root = workspace_files::path_safety::validate_workspace_root(workspace_path);
  if (!root) return std::unexpected("ensure memory rule substrate: " + root.error());
  auto ensured = ensure_memory_rule_substrate(*root);
  if (!ensured) return std::unexpected("ensure memory rule substrate: " + ensured.error());
  return {};
}

// Whether the task keeps its owner on the session's sidecar after the turn: only a turn
// that may still be running there, or a single-session task that goes on running in a
// session that exists, keeps it.
boost::asio::awaitable<bool> keeps_owner(CoreRef const& core, Task const& task,
                                         std::string const& execution_id,
                                         std::string const& session_id,
                                         bool termination_unconfirmed) {
  bool const stored_identity = co_await session_metadata_exists(*core, session_id);
  bool const authorized = co_await execution_is_authorized(*core, task.id, execution_id);
  // An unconfirmed end wins over a withdrawn claim: the turn may still be running, and releasing
  // the owner now could take the sidecar away from under it.
  if (termination_unconfirmed) co_return true;
  if (!authorized) co_return false;
  auto store = core->store();
  if (!store) co_return false;
  // Read afresh, because the task can be stopped, edited or removed while its turn runs. For
  // example, a single-session task still marked running, with stored session data, keeps its
  // owner; the same task in another status, or gone from the store, gives it up.
  auto current = co_await store->get(task.id);
  co_return current&& stored_identity &&
      current->run_mode == task_center::TaskRunMode::single_session &&
      current->status == task_center::TaskStatus::running;
}

// A turn that the sidecar reports as failed still becomes an outcome, with success false and its
// error text. Failures of the preparation or the transport never get here; execute_task returns
// those as errors.
TaskExecutionOutcome outcome_of(cron_execute::BackgroundTurnResponse response,
                                std::string const& session_id, std::uint64_t duration_ms) {
  TaskExecutionOutcome outcome;
  outcome.error = std::move(response.error);
  if (response.ai_requested_exit == true) outcome.exit_reason = std::move(response.exit_reason);
  outcome.output_text = std::move(response.output_text);
  // If session A was reserved and the answer names B, the outcome carries B; A is used only when
  // the answer names none.
  outcome.session_id =
      response.session_id ? std::move(response.session_id) : std::optional<std::string>(session_id);
  outcome.duration_ms = duration_ms;
  outcome.success = response.success;
  outcome.turn_dispatched = response.turn_dispatched;
  outcome.termination_unconfirmed = response.termination_unconfirmed;
  return outcome;
}

}  // namespace

std::optional<std::string> schedule_kind(Task const& task) {
  using task_center::TaskExecutionMode;
  switch (task.execution_mode) {
    case TaskExecutionMode::once:
    case TaskExecutionMode::scheduled:
      return "at";
    case TaskExecutionMode::recurring:
      return task.cron_expression ? "cron" : "every";
    // Leaves the switch for the empty result below. There is no default case, so a mode added
    // later also ends there until it gets a case of its own.
    case TaskExecutionMode::loop:
      break;
  }
  return std::nullopt;
}

// `task` is held by reference across every suspension, so the caller must keep it alive until the
// coroutine finishes.
boost::asio::awaitable<std::expected<TaskExecutionOutcome, std::string>> execute_task(
    CoreRef core, std::optional<boost::json::value> activation, std::string session_id,
    framework::AppHandle app, Task const& task, std::string execution_id,
    SharedLifecycleGuard lifecycle_hold, bool unborn) {
  // Taken before the preparation, so the reported duration also covers the rule files, the
  // workspace lookup and the wait for the sidecar, not just the turn.
  auto const started = core->clock().now();

  if (needs_memory_rules(task)) {
    // Folders made and new rule files flushed: work for the blocking pool.
    auto preparing = core->runtime().spawn_blocking(
        [workspace_path = task.workspace_path] { return prepare_memory_rules(workspace_path); });
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
  }

  auto sessions = app.try_state<session_sidecar::SessionContext>();
  if (!sessions) co_return std::unexpected(std::string(kSidecarStateUnavailable));

  std::string prompt;
  {
    auto store = core->store();
    std::optional<Task> current;
    if (store) current = co_await store->get(task.id);
    // Covers a missing store as well as a missing task. The prompt is composed from this stored
    // copy, so edits made since `task` was read still reach the turn, while the payload below is
    // built from `task` itself.
    if (!current) co_return std::unexpected("task " + task.id + " disappeared before dispatch");
    QUILLOP_CO_TRY(prompt, task_store::compose_dispatch_prompt(*current));
  }

  // The queue id must stay the execution id: a stop names the turn by its queue id, and a
  // different value here would leave it without a match.
  auto payload =
      cron_execute::cron_payload_for_task(task, cron_execute::CronTurnStart{
                                                    .queue_id = execution_id,
                                                    .prompt = std::move(prompt),
                                                    .initialize_session = unborn,
                                                    .session_id = session_id,
                                                    .activation_event = std::move(activation),
                                                });
  auto resolving = resolve_task_workspace(app, task.id, task.workspace_path, task.worktree_mode);
  std::string folder = co_await std::move(resolving);

  // A stop during the ensure withdraws the claim but may find no healthy sidecar to tell;
  // the turn must then never go out, or it would run with nobody to stop it.
  cron_execute::DispatchCheck still_allowed =
      [core, task_id = task.id,
       execution_id]() -> boost::asio::awaitable<std::optional<std::string>> {
    // An empty result lets the turn go out, a text holds it back. The ids are captured by value
    // because the check runs inside the exchange, not here.
    if (co_await execution_is_authorized(*core, task_id, execution_id)) co_return std::nullopt;
    co_return std::string(kCanceledBeforeDispatch);
  };
  auto owner = sidecar::SidecarOwner::task(task.id);
  auto exchange = cron_execute::execute_cron_task(
      *sessions, std::move(owner), std::move(folder), std::move(payload), std::nullopt,
      std::move(lifecycle_hold), std::move(still_allowed));
  auto answer = co_await std::move(exchange);

  // A failed exchange has no answer to read and counts as false here, so the claim and the stored
  // task alone decide about the owner.
  bool const unconfirmed = answer && answer->termination_unconfirmed;
  // Comes before the answer is examined, so a transport failure gives up the owner on the same
  // terms as a finished turn.
  if (!co_await keeps_owner(core, task, execution_id, session_id, unconfirmed))
    release_task_owner(*sessions, task.id, session_id);

  if (!answer) {
    log::unified_log(LogLevel::error, fmt::format("[task] execution transport failed task={}: {}",
                                                  task.id, answer.error()));
    co_return std::unexpected(std::move(answer).error());
  }
  // The floor of 0 below matters if the clock steps back: a count of -5 cast to unsigned would be
  // reported as 18446744073709551611.
  auto const elapsed = core->clock().now() - started;
  co_return outcome_of(std::move(*answer), session_id,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
}

void release_task_owner(session_sidecar::SessionContext const& sessions, std::string const& task_id,
                        std::string const& session_id) {
  // The registry's lock is a plain mutex that no failing holder can leave broken, so a release
  // has no failure of its own to report; a session without a sidecar is logged inside.
  if (!sessions.registry) return;
  session_sidecar::session_lifecycle::release_session_sidecar(*sessions.registry, session_id,
                                                              sidecar::SidecarOwner::task(task_id));
}

void release_task_sessions(framework::AppHandle const& app, Task const& task,
                           std::optional<std::string> session_id) {
  auto sessions = app.try_state<session_sidecar::SessionContext>();
  if (!sessions) return;
  // At most two: the given session and a single-session task's own.
  std::vector<std::string> candidates;
  candidates.reserve(2);
  if (session_id) candidates.emplace_back(std::move(*session_id));
  // A preselected session hides the bound ones: with P preselected and A, B bound, P is added;
  // without P, only A is.
  if (task.run_mode == task_center::TaskRunMode::single_session) {
    if (task.preselected_session_id)
      candidates.emplace_back(*task.preselected_session_id);
    else if (!task.session_ids.empty())
      candidates.emplace_back(task.session_ids.front());
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Searches only the entries before this one. For S, S the first finds an empty range and is
    // released, the second finds the first and is skipped, so the same owner is not released
    // twice.
    bool const repeated =
        std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i),
                  candidates[i]) != candidates.begin() + static_cast<std::ptrdiff_t>(i);
    if (!repeated) release_task_owner(*sessions, task.id, candidates[i]);
  }
}

boost::asio::awaitable<std::expected<void, std::string>> stop_task_turn(
    CoreRef core, framework::AppHandle app, Task const& task, std::optional<std::string> session_id,
    std::string queue_id) {
  // Decided before the services are looked up, so a run that never got a session counts as stopped
  // even where they are missing.
  if (!session_id) co_return std::expected<void, std::string>{};
  auto sessions = app.try_state<session_sidecar::SessionContext>();
  if (!sessions) co_return std::unexpected(std::string(kSidecarStateUnavailable));
  // Both are needed: the registry finds the session's port, and the sidecar services supply the
  // HTTP client.
  if (!sessions->sidecars || !sessions->registry)
    co_return std::unexpected(
        std::string("build Task stop client: sidecar services are not available"));

  // A sidecar that is not up runs no turn.
  auto port = session_sidecar::session_lifecycle::get_session_sidecar_port(*sessions->registry,
                                                                           *session_id);
  if (!port) co_return std::expected<void, std::string>{};

  boost::json::object body;
  body["queueId"] = queue_id;
  body["taskId"] = task.id;
  auto request =
      sidecar::sidecar_request("POST", *port, kTaskStopRoute, core->timings().task_stop_limit);
  request.body = boost::json::serialize(body);
  auto exchange = sessions->sidecars->http().request(std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) {
    auto const& failure = answer.error();
    // Kept apart from the other stages because the sidecar had already begun to answer, so the
    // stop may have taken effect although its confirmation was lost.
    if (failure.stage == net::FailureStage::body)
      co_return std::unexpected("read /task/stop response: " + failure.message);
    co_return std::unexpected("request /task/stop: " + failure.message);
  }
  co_return validate_task_stop_confirmation(static_cast<std::uint16_t>(answer->status),
                                            answer->body);
}

std::expected<void, std::string> validate_task_stop_confirmation(std::uint16_t status,
                                                                 std::string_view body) {
  // Parsed before the status is looked at, so a 500 with a plain-text body is reported as a parse
  // error, not by its status.
  auto parsed = json::parse(body);
  if (!parsed)
    return std::unexpected("parse /task/stop response: " +
                           parsed.error().render(json::Rendering::with_position));
  auto const* object = parsed->if_object();
  // The order guards the accessors: at() throws on a missing key and as_bool() on another type, so
  // a body such as {"success": 1} must fail the earlier tests and count as unconfirmed.
  bool const confirmed = status >= 200 && status <= 299 && object != nullptr &&
                         object->contains("success") && object->at("success").is_bool() &&
                         object->at("success").as_bool();
  if (confirmed) return {};
  // The sidecar's own reason is preferred: 200 with {"success": false, "error": "busy"} yields
  // "busy". A body without an error string, or one that is not an object, gets the general text.
  if (object != nullptr) {
    if (auto const* error = object->if_contains("error"); error != nullptr && error->is_string())
      return std::unexpected(std::string(error->as_string()));
  }
  return std::unexpected(std::string(kStopNotConfirmed));
}

}  // namespace quillop::task_scheduler
