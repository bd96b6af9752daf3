// The turn wake-lock monitor over a registry of session sidecars that are local fake servers,
// a manual clock for its ticks and a fake logind on a private system bus.
#include "app/turn_wake_lock_monitor.hpp"

#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"
#include "support/fake_logind.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillop::app::turn_wake_lock {
namespace {

using namespace std::chrono_literals;
using test_support::FakeOrigin;
using test_support::wait_for;

// A session sidecar's server whose answer the test changes.
class FakeSessionSidecar {
 public:
  // "silent" and "error" select how the server misbehaves; any other string is sent back as the
  // session's state.
  explicit FakeSessionSidecar(std::string state) : state_(std::move(state)) {}
  // Applies from the next request on. The lock is needed because a request may be answered while
  // the test changes the state.
  void set(std::string state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  std::uint16_t port() const { return origin_.port(); }
  // Counts requests received, including those left without an answer.
  std::size_t asked() const { return origin_.requests().size(); }

 private:
  FakeOrigin::Reply answer() {
    std::lock_guard lock(mutex_);
    if (state_ == "silent") return {.silent = true};
    if (state_ == "error") return {.status = 500, .body = "{}"};
    return {.status = 200, .body = "{\"sessionState\":\"" + state_ + "\"}"};
  }
  std::mutex mutex_;
  std::string state_;  // guarded by mutex_
  // Declared last: the server can call answer() as soon as it exists, so the mutex and the state
  // must be built before it and destroyed after it.
  FakeOrigin origin_{[this](FakeOrigin::Seen const&) { return answer(); }};
};

// The private bus, the fake logind on it and the variable naming its address come first, so an
// inhibition taken in a test reaches the fake and not the machine's own logind.
class TurnMonitor : public ::testing::Test {
 protected:
  // Stops the child processes behind the records. The lock is local to this body, so it is
  // released before the registry is destroyed.
  ~TurnMonitor() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  void add(std::string const& id, FakeSessionSidecar const& server,
           sidecar::SidecarState state = sidecar::SidecarState::healthy) {
    // A record needs a child process, so an idle sleeper stands in for the sidecar while the port
    // leads to the fake server.
    sidecar::SessionSidecar record(id, "/agents/" + id, test_support::sleeper_child(), server.port());
    record.state = state;
    std::lock_guard lock(registry->mutex);
    // Entered before the insert so that the registry's generation for this id matches the one the
    // insert names.
    registry->manager.generations[id] = 1;
    registry->manager.insert_sidecar_at_generation(id, 1, std::move(record));
  }
  // Runs one check to its end, so its effects on `held` can be read right after; `held` also
  // carries the inhibition over to the next tick.
  void tick() { runtime.block_on(run_tick(deps, held)); }

  test_support::PrivateSystemBus bus;
  test_support::FakeLogind logind{bus.address()};
  test_support::ScopedVariable address{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
  test_support::SidecarSweep sweep;
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  runtime::ManualClock clock;
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  std::shared_ptr<sidecar::SidecarServices> sidecars = std::make_shared<sidecar::SidecarServices>(
      runtime, http, clock, sidecar::Timings{}, std::make_shared<test_support::TestHost>("/nowhere"), registry);
  std::atomic<bool> shutdown{false};
  // The question's limit matters only where a test wants silence counted: a loaded machine's
  // slow answer must not pass for one.
  Dependencies deps{.sidecars = sidecars,
                    .timings = [] {
                      desktop::Timings timings;
                      timings.turn_question_timeout = 60s;
                      return timings;
                    }(),
                    .shutdown_requested = [this] { return shutdown.load(); }};
  // Empty while nothing is inhibited. As the last member it is destroyed first, while the bus it
  // was taken on still exists.
  std::optional<wake_lock::PlatformImpl> held;
};

// "starting" as a session state counts as a turn, so the single inhibition is due to b. Both c and
// d would answer "running", but their records are not healthy and their servers receive no
// request.
TEST_F(TurnMonitor, holds_while_a_healthy_sidecar_has_a_turn_and_lets_go_when_none_has) {
  FakeSessionSidecar idle("idle"), starting("starting"), not_ready("running"), dead("running");
  add("a", idle);
  add("b", starting);
  // Only healthy sidecars are asked.
  add("c", not_ready, sidecar::SidecarState::starting);
  add("d", dead, sidecar::SidecarState::dead);

  tick();
  auto calls = logind.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].why, "active AI turn");
  EXPECT_EQ(calls[0].what, "idle");
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_EQ(not_ready.asked() + dead.asked(), 0u);
  // Still active: nothing more is taken.
  tick();
  EXPECT_EQ(logind.calls().size(), 1u);
  EXPECT_FALSE(logind.released(0));

  starting.set("idle");
  tick();
  // The fake logind notices the release in its own time, so this is waited for.
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));
  EXPECT_FALSE(held.has_value());
  tick();
  EXPECT_EQ(logind.calls().size(), 1u);
}

TEST_F(TurnMonitor, counts_silent_and_failing_sidecars_as_idle_and_stops_at_the_first_active_one) {
  // Kept short because the silent server uses up the whole limit. The limit runs in real time:
  // nothing advances the manual clock here.
  deps.timings.turn_question_timeout = 200ms;
  FakeSessionSidecar silent("silent"), failing("error");
  add("a", silent);
  add("b", failing);
  tick();
  EXPECT_TRUE(logind.calls().empty());
  // Neither answer counted as a turn, so the check had to go on to the other sidecar.
  EXPECT_EQ(silent.asked() + failing.asked(), 2u);

  // Both are made active, so the outcome does not depend on which of them the registry lists
  // first.
  failing.set("running");
  silent.set("running");
  // With 200 ms a slow answer could pass for silence and send the check on to the second sidecar,
  // making four requests instead of three.
  deps.timings.turn_question_timeout = 60s;
  tick();
  ASSERT_EQ(logind.calls().size(), 1u);
  // One of the two was active; the one after it in the registry's order was not asked again.
  EXPECT_EQ(silent.asked() + failing.asked(), 3u);
}

TEST_F(TurnMonitor, a_failed_acquire_is_logged_and_tried_again_at_the_next_tick) {
  FakeSessionSidecar running("running");
  add("a", running);
  {
    // Holds to the end of this block; after that the variable names the private bus again and the
    // next tick can succeed.
    test_support::ScopedVariable nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    test_support::LogCapture log;
    tick();
    // The bus library's own error text stands between these two parts, so they are looked for
    // separately.
    EXPECT_TRUE(log.contains("[wake-lock] turn wake-lock acquire failed: "));
    EXPECT_TRUE(log.contains(" — continuing without protection"));
    EXPECT_FALSE(held.has_value());
  }
  // Nothing but another tick is needed to recover: `held` stayed empty, so the check tries to
  // acquire again.
  tick();
  EXPECT_EQ(logind.calls().size(), 1u);
  EXPECT_TRUE(held.has_value());
}

TEST_F(TurnMonitor, ticks_on_its_clock_and_ends_at_shutdown_letting_go_first) {
  FakeSessionSidecar running("running");
  add("a", running);
  auto task = runtime.spawn(monitor_turn_wake_lock(deps));
  // The first check comes one interval after the start.
  ASSERT_TRUE(wait_for([&] { return clock.sleeper_count() == 1; }));
  EXPECT_EQ(running.asked(), 0u);
  clock.advance(deps.timings.turn_monitor_interval);
  ASSERT_TRUE(wait_for([&] { return logind.calls().size() == 1; }));
  // The inhibition is taken after the first sleep has ended, so the sleeper seen now is the wait
  // for the second tick.
  ASSERT_TRUE(wait_for([&] { return clock.sleeper_count() == 1; }));

  // Set before the clock moves, so that the monitor finds it on waking. It then ends without
  // another question, which is why the server has still seen just one request at the end.
  shutdown = true;
  clock.advance(deps.timings.turn_monitor_interval);
  // A value from the join means that the monitor returned by itself and was not aborted.
  EXPECT_TRUE(runtime.block_on(task.join()).has_value());
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));
  EXPECT_EQ(running.asked(), 1u);
}

// The spawned monitor keeps its inhibition in its own state, not in the fixture's `held`, so the
// release must come from that state being destroyed.
TEST_F(TurnMonitor, an_aborted_monitor_lets_its_inhibition_go) {
  FakeSessionSidecar running("running");
  add("a", running);
  auto task = runtime.spawn(monitor_turn_wake_lock(deps));
  ASSERT_TRUE(wait_for([&] { return clock.sleeper_count() == 1; }));
  clock.advance(deps.timings.turn_monitor_interval);
  // Waits for both, so that the abort meets a monitor that holds its inhibition and is asleep.
  ASSERT_TRUE(wait_for([&] { return logind.calls().size() == 1 && clock.sleeper_count() == 1; }));
  task.abort();
  (void)runtime.block_on(task.join());
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));
}

// No server listens on these ports: the list is made from the registry's records alone. Of the
// three, just 4001 belongs to a healthy sidecar, and an empty registry gives an empty list.
TEST(HealthySessionPorts, lists_only_healthy_session_sidecars) {
  auto registry = sidecar::create_sidecar_state();
  EXPECT_TRUE(healthy_session_ports(*registry).empty());
  test_support::SidecarSweep sweep;
  for (auto [id, port, state] : {std::tuple{"a", 4001, sidecar::SidecarState::healthy},
                                 std::tuple{"b", 4002, sidecar::SidecarState::starting},
                                 std::tuple{"c", 4003, sidecar::SidecarState::dead}}) {
    sidecar::SessionSidecar record(id, "/agents", test_support::sleeper_child(), static_cast<std::uint16_t>(port));
    record.state = state;
    // Released at the end of each pass, so the registry is not locked when healthy_session_ports
    // is called below.
    std::lock_guard lock(registry->mutex);
    registry->manager.generations[id] = 1;
    registry->manager.insert_sidecar_at_generation(id, 1, std::move(record));
  }
  EXPECT_EQ(healthy_session_ports(*registry), std::vector<std::uint16_t>{4001});
  std::lock_guard lock(registry->mutex);
  // Ends the sleeper processes that the three records own.
  registry->manager.stop_all();
}

}  // namespace
}  // namespace quillop::app::turn_wake_lock
