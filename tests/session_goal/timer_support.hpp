#pragma once

// The harness of the goal scheduler, turn and start-up tests: a runtime, a manual clock that
// records the sleeps asked of it, a scratch store, real session sidecars (the scriptable fake
// sidecar on real time, every sidecar wait shrunk), an application whose events are
// recorded, and the goal service over all of it with a recorded wake lock and notifier.
//
// Goal time runs on the manual clock only: the sidecars' own waits use real time, so a test
// moves goal time with `advance` once the step it waits for has gone to sleep.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/continuation.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/notifier.hpp"
#include "session_goal/service.hpp"
#include "session_goal/wake_lock.hpp"
#include "session_sidecar/session_context.hpp"
#include "sidecar/manager.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/recording_clock.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::session_goal::testing {

using test_support::RecordingClock;

class TimerRecordingNotifier final : public GoalNotifier {
 public:
  void show(framework::AppHandle const& app, GoalNotification const& notification) override;
  std::vector<GoalNotification> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<GoalNotification> shown_;  // guarded by mutex_
};

// An active goal of `session_id` in `workspace`, revision and control revision 1, created at
// `now`.
SessionGoal active_goal(std::string id, std::string session_id, std::string workspace,
                        UtcDateTime now);

class GoalHarness {
 public:
  // `wake_lock`: the goal turns' wake lock; none: a `RecordedWakeLock` (see `wake_lock()`).
  explicit GoalHarness(std::shared_ptr<WakeLock> wake_lock = nullptr);
  ~GoalHarness();
  GoalHarness(GoalHarness const&) = delete;
  GoalHarness& operator=(GoalHarness const&) = delete;

  runtime::Runtime& runtime() { return *runtime_; }
  runtime::ManualClock& clock() { return clock_; }
  std::vector<std::chrono::milliseconds> sleeps() const { return recording_.sleeps(); }
  std::filesystem::path store_path() const { return scratch_ / "session_goals.json"; }
  std::string workspace() const { return resources_.dir().string(); }

  std::shared_ptr<SessionGoalService> const& service() const { return service_; }
  SessionGoalManager& manager();
  GoalScheduler& scheduler();
  framework::AppHandle app() const { return commands_->app(); }
  GoalAppHandle handle() const { return GoalAppHandle{.app = app(), .sessions = *sessions_}; }
  session_sidecar::SessionContext& sessions() { return *sessions_; }
  sidecar::SidecarRegistryHandle const& registry() const { return registry_; }
  RecordedWakeLock& wake_lock() { return *wake_lock_; }
  TimerRecordingNotifier& notifier() { return *notifier_; }
  test_support::LogCapture& log() { return log_; }
  // The goal and sidecar lines logged so far, one a line: what a failed expectation shows.
  std::string trail() const;

  // Gives the manager the application handle, as start-up does.
  void set_app_handle();
  // Stores `goal` (a new one, or a replacement of the session's).
  void put(SessionGoal goal);
  std::optional<SessionGoal> goal(std::string const& id);
  // Entries of the manager's timer maps, read under their locks.
  std::size_t continuations_waiting();
  std::size_t deadlines_waiting();
  // The "goal:changed" payloads so far.
  std::vector<boost::json::object> changes() const;

  // Scripts the fake sidecar (see tests/fake_sidecar); "log" is filled in.
  void script(boost::json::object config) const { resources_.configure(std::move(config)); }
  // The bodies of the requests the fake sidecars got on `route` ("POST /goal/stop"), parsed.
  std::vector<boost::json::value> bodies(std::string_view method, std::string_view route) const;

  // Runs `task` on the runtime to its end.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // Waits (in real time, as long as a fault would need) until `count` sleeps have been asked
  // for and `sleepers` coroutines sleep on the manual clock; the sleeps then, or nothing.
  std::optional<std::vector<std::chrono::milliseconds>> wait_for_sleeps(std::size_t count,
                                                                        std::size_t sleepers = 1);

 private:
  test_support::LogCapture log_;
  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  RecordingClock recording_{clock_};
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<test_support::CommandHarness> commands_;
  struct ChangeLog {
    std::mutex mutex;
    std::vector<boost::json::object> payloads;  // guarded by mutex
  };
  std::shared_ptr<ChangeLog> changes_ = std::make_shared<ChangeLog>();

  test_support::SidecarSweep sweep_;
  test_support::FakeResources resources_;
  std::shared_ptr<test_support::TestHost> host_;
  sidecar::SidecarRegistryHandle registry_;
  std::unique_ptr<net::HttpClient> http_;
  std::shared_ptr<session_sidecar::SessionContext> sessions_;

  std::shared_ptr<RecordedWakeLock> wake_lock_ = std::make_shared<RecordedWakeLock>();
  std::shared_ptr<TimerRecordingNotifier> notifier_ = std::make_shared<TimerRecordingNotifier>();
  std::shared_ptr<SessionGoalService> service_;
};

}  // namespace quillop::session_goal::testing
