#pragma once
// What the session command tests share: plain registry records whose processes are
// sleepers, a context with its own runtime to call command bodies through, and stand-ins
// for the task and goal stores behind the session protection.
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "support/sidecar_fixture.hpp"

#include <boost/json/object.hpp>

#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace quillop::session_sidecar::testing {


// A registered-style record for `id` whose process sleeps; `port` is only recorded.
sidecar::SessionSidecar session_record(std::string const& id, uint16_t port,
                              std::initializer_list<sidecar::SidecarOwner> owners,
                              sidecar::SidecarState state = sidecar::SidecarState::healthy);

// Registers `record` under `id` at `generation` (recorded as the session's generation).
void register_session(sidecar::SidecarRegistry& registry, std::string const& id, uint64_t generation,
                      sidecar::SessionSidecar record);

// What a harness builds its services with: the system clock and the production timings unless
// a test says otherwise.
struct HarnessOptions {
  runtime::Clock* clock = &runtime::system_clock();
  sidecar::Timings timings{};
  SessionTimings session_timings{};
  // A registry shared with the test; a fresh one when empty.
  sidecar::SidecarRegistryHandle registry{};
};

// A context over fresh sidecar services, session state, registry and runtime, and a way to
// call command bodies with a JSON object of arguments. Stops the pollers and every sidecar when
// it goes.
class SessionHarness {
 public:
  explicit SessionHarness(std::shared_ptr<sidecar::SidecarHost> host, HarnessOptions options = {});
  ~SessionHarness();

  session_sidecar::SessionCommandResult call(session_sidecar::SyncSessionCommand command, boost::json::object args,
                            std::string name = "cmd_test");
  session_sidecar::SessionCommandResult call(session_sidecar::AsyncSessionCommand command, boost::json::object args,
                            std::string name = "cmd_test");
  sidecar::SidecarManager& manager() { return context.registry->manager; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(context.registry->mutex); }

  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  std::shared_ptr<sidecar::SidecarServices> sidecars;
  std::shared_ptr<SessionState> state;
  session_sidecar::SessionContext context;
};

// Installs stand-ins for the task scheduler and the goal manager for its lifetime; the
// process-wide defaults come back when it goes. Checks are counted.
class ProtectionStub {
 public:
  ProtectionStub();
  ~ProtectionStub();
  void protect_by_task(std::string session_id);
  void protect_by_goal(std::string session_id);
  // Every goal check fails with this text from now on.
  void fail_goals(std::string error);
  size_t task_checks() const;
  size_t goal_checks() const;

 private:
  struct State {
    std::mutex mutex;
    std::set<std::string> tasks;
    std::set<std::string> goals;
    std::optional<std::string> goal_error;
    size_t task_checks = 0;
    size_t goal_checks = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillop::session_sidecar::testing
