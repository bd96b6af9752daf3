#pragma once

// A goal manager for the tests of the goal commands and routes: its store in a scratch folder,
// a manual clock, an application (the command harness's) with its handle set, the sidecar
// registry the session context shares, "goal:changed" and the continuation requests recorded.
// A session's sidecar can be registered at a chosen generation in front of a fake origin
// that answers its "/goal/stop".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/types.hpp"
#include "session_sidecar/session_context.hpp"
#include "sidecar/manager.hpp"
#include "support/command_harness.hpp"
#include "support/fake_origin.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::test_support {

// A goal as creation leaves it, except that it is "active": revisions 1, created and updated
// at the manual clock's start.
session_goal::SessionGoal sample_goal(std::string id, std::string session_id);
// A turn authority numbered `turn` of `generation`.
session_goal::GoalTurnAuthority sample_turn(std::string queue_id, std::uint32_t turn,
                                            std::uint64_t generation);

class GoalFixture {
 public:
  GoalFixture();
  ~GoalFixture();
  GoalFixture(GoalFixture const&) = delete;
  GoalFixture& operator=(GoalFixture const&) = delete;

  // Writes `goals` as the held goals and the store (through the manager's commit).
  void seed(std::vector<session_goal::SessionGoal> goals);
  // The goal with `id` as the manager holds it.
  std::optional<session_goal::SessionGoal> held(std::string const& id);
  // The store's bytes; empty when there is no file.
  std::string stored_text() const;

  // Registers a healthy sidecar of `session_id` at `generation` whose "/goal/stop" (and every
  // other route) is answered by `stop_answer`, and answers its port.
  std::uint16_t register_sidecar(std::string const& session_id, std::uint64_t generation,
                                 FakeOrigin::Reply stop_answer = {.body = R"({"success":true})"});
  // The "/goal/stop" bodies the registered sidecars received, in order.
  std::vector<boost::json::value> stop_requests() const;

  // Puts a waiting task for `goal_id` into the manager's continuations (or deadlines) map and
  // answers its cancelled flag, which a cancel of that task sets.
  std::shared_ptr<std::atomic<bool>> arm_waiting(session_goal::GoalTimerMap& map,
                                                 std::string const& goal_id);

  // The "goal:changed" payloads emitted so far.
  std::vector<boost::json::value> changed_events() const;
  // The goal ids and delays the manager asked continuations for.
  std::vector<std::pair<std::string, std::uint64_t>> continuation_requests() const;
  // The titles and bodies the application's notifications recorded.
  std::vector<std::pair<std::string, std::string>> notifications() const;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  LogCapture log;
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  ScratchDir scratch;
  std::shared_ptr<TestHost> host;
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  session_sidecar::SessionContext sessions;
  CommandHarness harness{runtime};
  std::shared_ptr<session_goal::SessionGoalManager> manager;

 private:
  mutable std::mutex mutex_;
  std::vector<boost::json::value> changed_;
  std::vector<std::pair<std::string, std::uint64_t>> continuations_;
  std::vector<std::unique_ptr<FakeOrigin>> origins_;
};

}  // namespace quillop::test_support
