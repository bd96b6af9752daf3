#pragma once
// Ensuring a chat session's sidecar: reuse the running one when it answers and runs the
// runtime the session expects, otherwise start a new one and wait until it is ready; either
// way the caller becomes one of its owners, which keeps it running until the last owner
// lets go (see session_release.hpp).
//
// Layers, outermost first:
//  - `cmd_ensure_session_sidecar`: the IPC command (Tab and Task owners only);
//  - `ensure_session_sidecar_with_runtime_identity_override_lifecycle`: takes the session's
//    lifecycle lock, then runs the held variant;
//  - `..._lifecycle_held`: for callers that hold the lock already; runs the blocking ensure on
//    the runtime's blocking pool and keeps the caller's guard until its result has arrived;
//  - `ensure_session_sidecar_with_runtime_identity_override`: blocking; holds an update spawn
//    permit across a chain of at most 8 attempts;
//  - `ensure_session_sidecar_attempt` and `create_new_session_sidecar`: one reuse-or-create
//    step and one start.
//
// Lock order: the session lifecycle lock, then the registry lock. The registry lock is held
// for look-ups, decisions and the whole process start, never across a health, readiness or
// HTTP wait; after every wait the session's generation and port are looked at again, since
// another operation may have replaced the sidecar meanwhile. Nor is it held across the pause
// before an immediate exit is reported, after which a failed start touches only its child.
#include "session_sidecar/lifecycle_locks.hpp"
#include "agent_runtime/runtime_identity.hpp"
#include "session_sidecar/session_context.hpp"
#include "sidecar/start_error.hpp"
#include "sidecar/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace boost::json {
class value;
}

namespace quillop::session_sidecar::session_lifecycle {

using agent_runtime::runtime_identity::RuntimeIdentity;

// The port of a session's sidecar and whether this call started it.
struct EnsureSidecarResult {
  uint16_t port = 0;
  bool is_new = false;
  friend bool operator==(EnsureSidecarResult const&, EnsureSidecarResult const&) = default;
};
// {"port": number, "isNew": boolean}.
boost::json::value to_json(EnsureSidecarResult const& result);

// What one ensure is for. Overrides come from callers that know the runtime (a task turn);
// the IPC command passes none.
struct EnsureRequest {
  std::string session_id;
  std::string workspace_path;
  sidecar::SidecarOwner owner;
  std::optional<std::string> runtime_override;
  std::optional<std::string> runtime_source_override;
};

// A failure is one of the sidecar start's errors; see `sidecar::StartError` for each kind.
using EnsureResult = std::expected<EnsureSidecarResult, sidecar::StartError>;

inline constexpr uint32_t kMaxEnsureAttempts = 8;
inline constexpr int kPortSearchAttempts = sidecar::kPortSearchAttempts;
inline constexpr int kPortHeldRelaunches = sidecar::kPortHeldRelaunches;
inline constexpr uint64_t kReadinessLimitSeconds = 30;
inline constexpr std::string_view kPendingSessionPrefix = "pending-";

// `limit` in whole seconds, rounded up (at least 1).
uint64_t readiness_limit_seconds(std::chrono::nanoseconds limit);

// The runtime the session's sidecar must run: the override, else the one recorded for the
// session, else the workspace agent's, else "builtin"; the source follows the chosen runtime
// (see the definition). Reads `sessions.json` and `config.json`; blocks on file I/O.
RuntimeIdentity resolve_expected_runtime_identity(
    std::string_view session_id, std::string_view workspace_path,
    std::optional<std::string> const& runtime_override,
    std::optional<std::string> const& runtime_source_override);

// Takes the lifecycle lock of `request.session_id` (of the context's session state), then as
// `..._lifecycle_held`. Without the session state it fails with `services_unavailable`.
boost::asio::awaitable<EnsureResult>
ensure_session_sidecar_with_runtime_identity_override_lifecycle(SessionContext context,
                                                                EnsureRequest request);

// The caller holds the session's lifecycle lock through `guard`; it is kept at least until
// the blocking ensure has ended (also when this wait is cancelled). A fault of the blocking
// task, or no runtime to run it on, answers `task_failed` with its description.
boost::asio::awaitable<EnsureResult>
ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
    SessionContext context, EnsureRequest request, session_sidecar::keyed_lifecycle::SharedLifecycleGuard guard);

// Blocking; waits and ages on the services' clock. Requires: the caller holds the session's
// lifecycle lock. Fails with `services_unavailable` without services, and with
// `update_in_progress` (and does nothing) during an update shutdown of the services' gate.
// Otherwise as the attempts below.
EnsureResult ensure_session_sidecar_with_runtime_identity_override(SessionContext const& context,
                                                                   EnsureRequest const& request);

// One reuse-or-create step; `attempt` 8 or more fails with `attempts_exceeded`. A joined start
// that does not become ready fails with `still_starting`. Blocking; same requirement as above.
EnsureResult ensure_session_sidecar_attempt(SessionContext const& context,
                                            EnsureRequest const& request, uint32_t attempt);

// Starts a new sidecar for the session. Fails with `node_not_found`, `script_not_found`,
// `no_free_port`, `spawn_failed`, `exited_immediately`, `not_ready` when the health or
// readiness wait fails, or `replaced_before_ready`. A port that another program turns out to
// hold is left for the next candidate (`relaunch` counts those starts, up to five). Requires:
// `lock` holds the registry lock; it is released before the health waits and is not held when
// this returns.
EnsureResult create_new_session_sidecar(SessionContext const& context, EnsureRequest const& request,
                                        uint32_t attempt, std::unique_lock<std::mutex>& lock,
                                        RuntimeIdentity const& expected, uint32_t relaunch = 0);

// IPC: `sessionId`, `workspacePath`, `ownerType` ("tab" or "task"), `ownerId` -> {"port",
// "isNew"}. Any other owner type fails with "Invalid owner type: <type>" and starts nothing.
boost::asio::awaitable<SessionCommandResult> cmd_ensure_session_sidecar(SessionCall call);

}  // namespace quillop::session_sidecar::session_lifecycle
