/*
 * Builds goals with fixed timestamps and drives a SessionGoalManager over them on a three-thread
 * runtime, while the test thread blocks in run() for each coroutine. The order of calls matters:
 * store_goals() writes the file before open() creates the manager that loads it, sessions()
 * creates the registry that register_sidecar() fills, and give_app_handle() needs both a manager
 * and a session context. Changed-goal events, notifications and continuation requests come back
 * through callbacks into vectors guarded by mutexes, and tests read them as copies.
 */
#pragma once
// The manager tests' fixture: a runtime, a manual clock, a scratch store, an application
// without a main loop whose events are recorded, a notifier that records, and sidecar
// session contexts over registries the tests fill themselves (records over a sleeping child,
// or the scriptable fake sidecar).

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/events.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/notifier.hpp"
#include "session_goal/store.hpp"
#include "session_goal/wake_lock.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "support/command_harness.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::session_goal::testing {

inline UtcDateTime at(std::int64_t seconds) {
  return UtcDateTime{seconds, 0};
}
// The manual clock's default wall-clock time: 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kBase = 1'700'000'000;

// The objective has spaces on both sides, so a test can tell the stored text from the trimmed text
// a notification shows. Both timestamps lie 100 seconds before kBase, so a value read from the
// clock differs from one copied out of the goal.
inline SessionGoal goal_of(std::string id, std::string session,
                           GoalStatus status = GoalStatus::active) {
  SessionGoal goal;
  goal.id = std::move(id);
  goal.workspace_path = "/work/ws";
  goal.session_id = std::move(session);
  goal.objective = "  Write the report ";
  goal.status = status;
  goal.created_at = at(kBase - 100);
  goal.updated_at = at(kBase - 100);
  return goal;
}

inline GoalTurnAuthority turn_of(std::string queue_id, std::uint64_t generation,
                                 std::uint32_t number = 1) {
  return GoalTurnAuthority{.queue_id = std::move(queue_id),
                           .kind = GoalTurnKind::continuation,
                           .turn_number = number,
                           .sidecar_generation = generation,
                           .created_at = at(kBase - 50)};
}

// show() may run on a runtime worker while the test thread reads, so both sides take the mutex and
// shown() returns a copy instead of a reference.
class RecordingNotifier final : public GoalNotifier {
 public:
  void show(framework::AppHandle const&, GoalNotification const& notification) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(notification);
  }
  std::vector<GoalNotification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<GoalNotification> shown_;
};

class GoalManagerFixture : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, whatever this list says, and http_ needs the
  // io_context of runtime_, so runtime_ has to stay declared above http_.
  GoalManagerFixture()
      : runtime_(std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 3})),
        http_(runtime_->io_context(), clock_) {
    harness_ = std::make_unique<test_support::CommandHarness>(*runtime_);
    harness_->app().events().add_sink([this](framework::EmittedEvent const& event) {
      std::lock_guard lock(events_mutex_);
      if (event.name == "goal:changed") changes_.push_back(event.payload);
    });
    set_continuation_recorder();
  }
  ~GoalManagerFixture() override {
    // registry_ is null in tests that never call sessions(). The lock ends with this block, so it
    // is not held while the runtime stops.
    if (registry_) {
      std::lock_guard lock(registry_->mutex);
      registry_->manager.stop_all();
    }
    // Stopping happens in the destructor's body, while the members that running work and the
    // recording callbacks refer to still exist.
    runtime_->stop(std::chrono::milliseconds(500));
    harness_->app().state().clear();
  }

  std::filesystem::path store_path() const { return scratch_ / "session_goals.json"; }

  // Goals are keyed by session id, so of two goals with the same session only the first is
  // written: emplace does not overwrite. A failed ASSERT returns from this helper only, and the
  // test goes on.
  void store_goals(std::vector<SessionGoal> goals) const {
    GoalMap map;
    for (auto& goal : goals) {
      // The key is copied out first, because moving the goal takes its session_id along.
      auto key = goal.session_id;
      map.emplace(std::move(key), std::move(goal));
    }
    ASSERT_TRUE(store::persist_blocking(store_path(), map, store::lock_options(GoalTimings{})));
  }

  // Each call replaces manager_, so goals that should be loaded must be on disk beforehand. The
  // recorder is set again because it belongs to the manager, not to the fixture.
  SessionGoalManager& open() {
    manager_ = SessionGoalManager::create(GoalManagerContext{.runtime = runtime_.get(),
                                                             .clock = &clock_,
                                                             .timings = {},
                                                             .store_path = store_path(),
                                                             .session_state = state_,
                                                             .notifier = notifier_,
                                                             .wake_lock = nullptr});
    set_continuation_recorder();
    return *manager_;
  }

  // Sidecar services over a registry of the test's own, with an HTTP client whose silence
  // limits run on the manual clock; the sidecar waits themselves run on the system clock.
  std::shared_ptr<session_sidecar::SessionContext> sessions(std::filesystem::path resources = {}) {
    if (resources.empty()) resources = scratch_ / "resources";
    registry_ = sidecar::create_sidecar_state();
    host_ = std::make_shared<test_support::TestHost>(resources);
    auto services = std::make_shared<sidecar::SidecarServices>(
        *runtime_, http_, runtime::system_clock(), sidecar::Timings{}.scaled(0.05), host_,
        registry_);
    return std::make_shared<session_sidecar::SessionContext>(std::move(services), state_);
  }

  void give_app_handle(std::shared_ptr<session_sidecar::SessionContext> const& context) {
    run(manager_->set_app_handle(GoalAppHandle{harness_->app(), *context}));
  }

  // Registers a healthy sidecar of `session_id` with `generation` on `port`, over a sleeping
  // child (no server behind it unless the port has one).
  void register_sidecar(std::string const& session_id, std::uint64_t generation,
                        std::uint16_t port) {
    sidecar::SessionSidecar record(session_id, "/agents/" + session_id,
                                   test_support::sleeper_child(), port);
    record.state = sidecar::SidecarState::healthy;
    record.owners.insert(sidecar::SidecarOwner::goal("owner-of-" + session_id));
    std::lock_guard lock(registry_->mutex);
    // Record and generation change under one lock, so a reader holding the mutex never sees a new
    // sidecar with an old generation. Needs an earlier sessions() call, which creates the
    // registry.
    registry_->manager.sidecars.insert_or_assign(session_id, std::move(record));
    registry_->manager.generations[session_id] = generation;
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_->block_on(std::move(work));
  }

  // A failed read marks the test as failed and then yields nullopt, the same value as for an
  // unknown goal.
  std::optional<SessionGoal> stored(std::string const& goal_id) {
    auto read = run(manager_->get(goal_id));
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::nullopt;
  }

  std::vector<boost::json::value> changes() const {
    std::lock_guard lock(events_mutex_);
    return changes_;
  }
  std::vector<std::pair<std::string, std::uint64_t>> continuations() const {
    std::lock_guard lock(events_mutex_);
    return continuations_;
  }

  // open() hands out this clock's address and http_ is built on it; declared first, it is
  // constructed before its users and destroyed after them.
  runtime::ManualClock clock_;
  test_support::ScratchDir scratch_;
  test_support::LogCapture log_;
  std::unique_ptr<runtime::Runtime> runtime_;
  net::HttpClient http_;
  std::unique_ptr<test_support::CommandHarness> harness_;
  std::shared_ptr<session_sidecar::SessionState> state_ =
      std::make_shared<session_sidecar::SessionState>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<SessionGoalManager> manager_;
  sidecar::SidecarRegistryHandle registry_;
  std::shared_ptr<test_support::TestHost> host_;

 private:
  void set_continuation_recorder() {
    if (!manager_) return;
    manager_->set_continuation_requester([this](std::string goal_id, std::uint64_t delay) {
      std::lock_guard lock(events_mutex_);
      continuations_.emplace_back(std::move(goal_id), delay);
    });
  }

  mutable std::mutex events_mutex_;
  std::vector<boost::json::value> changes_;
  std::vector<std::pair<std::string, std::uint64_t>> continuations_;
};

}  // namespace quillop::session_goal::testing
