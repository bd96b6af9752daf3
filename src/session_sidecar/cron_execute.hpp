#pragma once
// The exchange that runs one background agent turn in a session sidecar: a task run
// (POST "/cron/execute-sync" with a `CronExecutePayload`) or a goal continuation turn
// (POST "/goal/execute-sync" with a `GoalExecutePayload`). The request lasts the whole turn;
// the sidecar answers a `BackgroundTurnResponse` when the turn has ended.
//
// What a result means to the caller:
//  - an error text: the turn was never handed to the sidecar (no session id, the ensure
//    failed, the caller's dispatch check refused it, the connection could not be made);
//  - a response: the sidecar may have started the turn. When the exchange broke after the
//    request went out, or the answer could not be read, the response says
//    `termination_unconfirmed`: the caller must treat the turn as possibly still running.
// Any HTTP status whose body reads as a response is taken at its word.
//
// The exchange itself keeps no state and takes no lock while it waits; the ensure step adds
// the caller's owner to the session's sidecar, and releasing it afterwards is the caller's.
#include "session_sidecar/lifecycle_locks.hpp"
#include "json/record.hpp"
#include "session_sidecar/session_context.hpp"
#include "sidecar/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillop::task_center {
struct Task;
}

namespace quillop::session_sidecar::cron_execute {

// The whole turn may take this long before the exchange gives up (and leaves it unconfirmed).
inline constexpr std::chrono::seconds kBackgroundTurnRequestLimit{3660};
// The answer's body in the response log line is cut after this many characters.
inline constexpr size_t kLoggedBodyChars = 500;

inline constexpr std::string_view kCronRoute = "/cron/execute-sync";
inline constexpr std::string_view kGoalRoute = "/goal/execute-sync";

// One task turn. Written with the keys in declaration order; absent optionals are left out.
struct CronExecutePayload {
  std::string task_id{};
  std::string queue_id{};
  std::string prompt{};
  std::optional<std::string> managed_kind{};
  bool initialize_session = false;
  std::optional<std::string> session_id{};
  std::optional<bool> ai_can_exit{};
  std::optional<std::string> permission_mode{};
  // Carried only with `initialize_session` (see `cron_payload_text`).
  std::optional<std::string> model{};
  std::optional<std::string> provider_id{};
  std::optional<std::string> runtime{};
  std::optional<boost::json::value> runtime_config{};
  std::optional<std::vector<std::string>> mcp_enabled_servers{};
  // "single_session" or "new_session".
  std::optional<std::string> run_mode{};
  std::optional<uint32_t> interval_minutes{};
  std::optional<uint32_t> execution_number{};
  // "at", "cron" or "every".
  std::optional<std::string> schedule_kind{};
  // The detector activation, carried unchanged.
  std::optional<boost::json::value> activation_event{};
};
json::Record<CronExecutePayload> const& json_record(std::type_identity<CronExecutePayload>);

// One goal continuation turn; every key is always written.
struct GoalExecutePayload {
  std::string goal_id{};
  std::string objective{};
  std::string session_id{};
  uint32_t turn_number = 0;
  bool ai_can_exit = false;
  std::string permission_mode{};
  std::string queue_id{};
  uint64_t expected_control_revision = 0;
};
json::Record<GoalExecutePayload> const& json_record(std::type_identity<GoalExecutePayload>);

// The sidecar's answer to both routes. Reading: "success" is required and never null; the two
// flags default to false and are never null; the optional texts and the exit request read
// null as absent; unknown keys are ignored and a key given twice fails.
struct BackgroundTurnResponse {
  bool success = false;
  std::optional<std::string> error{};
  std::optional<std::string> session_id{};
  std::optional<std::string> exit_reason{};
  bool turn_dispatched = false;
  std::optional<bool> ai_requested_exit{};
  std::optional<std::string> output_text{};
  bool termination_unconfirmed = false;
  friend bool operator==(BackgroundTurnResponse const&, BackgroundTurnResponse const&) = default;
};
json::Record<BackgroundTurnResponse> const& json_record(std::type_identity<BackgroundTurnResponse>);

// What a task run adds to its task record for one turn.
struct CronTurnStart {
  std::string queue_id{};
  std::string prompt{};
  bool initialize_session = false;
  std::optional<std::string> session_id{};
  std::optional<boost::json::value> activation_event{};
};

// The payload of one turn of `task`: "aiCanExit" from its end conditions (false without
// any), "runMode" "single_session" only for a single-session task, "executionNumber" its
// execution count plus one (saturating), "scheduleKind" "at" for once and scheduled tasks,
// "cron" or "every" for recurring ones (by whether a cron expression is set), none for loops.
CronExecutePayload cron_payload_for_task(task_center::Task const& task, CronTurnStart start);

// The body sent for a task turn: the payload as written, except that the session
// initialisation fields (model, provider, runtime, its configuration, MCP servers) are left
// out unless `initialize_session` is set.
std::string cron_payload_text(CronExecutePayload const& payload);
std::string goal_payload_text(GoalExecutePayload const& payload);

// Reads an answer body; the error is the reader's text with its position.
std::expected<BackgroundTurnResponse, std::string> read_background_turn_response(
    std::string_view body);

// success false, the error and session given, nothing dispatched, termination unconfirmed.
BackgroundTurnResponse unconfirmed_transport_response(std::string session_id, std::string error);

// "system-cli" or "managed-provider" when the configuration is an object whose "source" is
// exactly one of them; otherwise nothing.
std::optional<std::string> runtime_source_from_runtime_config(
    std::optional<boost::json::value> const& runtime_config);

// Asked once the sidecar is ensured, right before the turn is posted: a text means the turn
// may no longer go out, and that text is the exchange's error; none lets it go.
using DispatchCheck = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// The part of a turn that does not depend on its payload type.
struct BackgroundTurn {
  std::string turn_id;
  std::string workspace_path;
  std::string session_id;
  sidecar::SidecarOwner owner;
  std::string route;
  // "task_execute" or "goal_execute".
  std::string phase;
  // The serialised payload.
  std::string body;
  // The payload's runtime, for the timing records' runtime label ("builtin" when absent/empty).
  std::optional<std::string> payload_runtime;
  // A sidecar the caller has already ensured; then nothing is ensured here.
  std::optional<uint16_t> known_port;
  std::optional<std::string> runtime_override;
  std::optional<std::string> runtime_source_override;
  // None: the turn is posted as soon as its sidecar is ready.
  DispatchCheck dispatch_check{};
};

using TurnResult = std::expected<BackgroundTurnResponse, std::string>;

// Ensures the sidecar under `guard` (the caller's share of the session's lifecycle lock)
// unless a port is known, then posts the body and reads the answer through the services' HTTP
// client within `kBackgroundTurnRequestLimit`; the wait holds no thread. Requires:
// `context.runtime` and `context.sidecars` set (else the error "[sidecar] background turn
// needs a runtime").
boost::asio::awaitable<TurnResult> execute_background_turn(
    SessionContext context, BackgroundTurn turn, session_sidecar::keyed_lifecycle::SharedLifecycleGuard guard);

// A task turn: fails at once with "[sidecar] execute_cron_task requires session_id for task
// <taskId>" when the payload has no session; the runtime override is the payload's runtime
// with the source of its runtime configuration. `dispatch_check` as in `BackgroundTurn`.
boost::asio::awaitable<TurnResult> execute_cron_task(SessionContext context, sidecar::SidecarOwner owner,
                                                     std::string workspace_path,
                                                     CronExecutePayload payload,
                                                     std::optional<uint16_t> known_port,
                                                     session_sidecar::keyed_lifecycle::SharedLifecycleGuard guard,
                                                     DispatchCheck dispatch_check = {});

// A goal turn, without a runtime override.
boost::asio::awaitable<TurnResult> execute_goal_turn(SessionContext context, sidecar::SidecarOwner owner,
                                                     std::string workspace_path,
                                                     GoalExecutePayload payload,
                                                     std::optional<uint16_t> known_port,
                                                     session_sidecar::keyed_lifecycle::SharedLifecycleGuard guard);

}  // namespace quillop::session_sidecar::cron_execute
