#pragma once
// The runtime launch guard: before a sidecar launches an agent SDK child it asks for
// admission, and afterwards it reports how the launch went. When the system refused to run
// the executable ("EPERM", "EACCES" or "ENOEXEC") the circuit opens for that executable and
// refuses further admissions for the cooldown, telling how many milliseconds are left; once
// the window has passed one admission goes through as a probe, whose report closes the
// circuit or opens a new window.
//
//   closed  --spawn_denied-->  open  --cooldown passes-->  expired  --admission (probe)--> open
//   any     --ready-->         closed
//
// The circuit tracks one executable identity (64 lower-case hex digits) at a time; an
// admission for another identity replaces it and forgets the earlier denial. Admissions hand
// out epochs 1, 2, ...; a settlement whose epoch is below the one that opened the circuit
// cannot close or reopen it. Nothing is persisted.
//
// Routes: POST "/api/runtime/sdk-child/admit" and POST "/api/runtime/sdk-child/settle",
// both acting for one sidecar (the generation check of identity.hpp after the form check),
// every answer, refusals included, status 200 with "cache-control: no-store".
//
// Thread-safety: `LaunchCircuit` may be used from any thread; each operation holds its lock
// for its whole run and never waits inside it, so two concurrent admissions of an expired
// circuit let exactly one probe through.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/identity.hpp"
#include "control_plane/timings.hpp"

namespace quillop::runtime {
class Clock;
}

namespace quillop::net::management_api {
class Router;
}

namespace quillop::control_plane {

struct SdkChildAdmission {
  bool admitted = false;
  std::optional<std::uint64_t> admission_epoch;  // exactly when admitted
  std::optional<std::string> reason;             // exactly when refused: the denial's code
  std::uint64_t retry_after_ms = 0;              // when refused: at least 1
};

enum class SdkChildOutcome { ready, spawn_denied, released };

class LaunchCircuit {
 public:
  // Requires: `clock` outlives the circuit.
  LaunchCircuit(runtime::Clock& clock, Timings const& timings);
  LaunchCircuit(LaunchCircuit const&) = delete;
  LaunchCircuit& operator=(LaunchCircuit const&) = delete;

  SdkChildAdmission admit(std::string_view identity);
  // Drops, without a word, a settlement for another identity or, while the circuit is open
  // or expired, one whose epoch is below the epoch that opened it. "spawn_denied" without an
  // error code records "EPERM".
  void settle(std::string_view identity, std::uint64_t epoch, SdkChildOutcome outcome,
              std::optional<std::string> error_code);

 private:
  // Constant after construction.
  runtime::Clock& clock_;
  std::chrono::milliseconds const cooldown_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::optional<std::string> identity_;
  std::optional<std::string> open_reason_;
  std::chrono::milliseconds open_until_{0};
  std::uint64_t opened_epoch_ = 0;
  std::uint64_t next_epoch_ = 1;
};

struct LaunchGuardContext {
  LaunchCircuit& circuit;
  SidecarStateCell const& sidecars;
};

// Registers the two launch-guard routes. Requires: what `context` names outlives `router` and
// every server that serves it.
std::expected<void, std::string> add_launch_guard_routes(net::management_api::Router& router,
                                                         LaunchGuardContext context);

}  // namespace quillop::control_plane
