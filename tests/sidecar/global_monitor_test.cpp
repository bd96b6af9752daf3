// The global monitor on a manual clock, with its HTTP check and restart job replaced.
#include "sidecar/global_monitor.hpp"

#include <boost/asio/io_context.hpp>

#include "net/http_client.hpp"
#include "process/spawn.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/services.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/timings.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>

namespace quillop::sidecar {
namespace {

using namespace std::chrono_literals;
using global_monitor::Counters;
using global_monitor::Verdict;
using test_support::LogCapture;

// Both are real processes, because the monitor's alive value comes from the process and not from a
// flag a test could set.
process::ChildTree child(bool exited) {
  return exited ? test_support::exited_child() : test_support::sleeper_child();
}

// Puts a ready-made instance under the global key without launching a sidecar. The process state
// and the running flag are set apart from each other, so a test can build mixed states such as a
// dead process still marked running.
void register_global(SidecarRegistryHandle const& registry, runtime::Clock const& clock, bool exited,
                     bool running, std::chrono::milliseconds age, uint16_t port = 31600) {
  SidecarInstance instance(child(exited), port, true);
  instance.running = running;
  // Backdated on the clock the monitor reads, so an age of 1h is past the startup grace at once,
  // with no waiting.
  instance.started_at = clock.now() - age;
  std::lock_guard lock(registry->mutex);
  registry->manager.insert_instance("__global__", std::move(instance));
}

// The pause doubles with each failed restart: 15 s times 2, 4, 8 and 16 gives 240 s at four
// failures, and the 480 s of the fifth is cut to the 300 s cap.
TEST(MonitorRules, pauses_back_off_from_the_period_to_the_cap) {
  Timings const timings;
  std::vector<std::chrono::nanoseconds> pauses;
  // The two large counts guard the arithmetic: 15 s is 1.5e10 ns, and 2 to the 40th times that no
  // longer fits 64 bits, so the cap has to hold without computing the full product.
  for (uint32_t failures : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 40u, UINT32_MAX})
    pauses.push_back(global_monitor::pause_after(timings, failures));
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{15s, 30s, 60s, 120s, 240s, 300s, 300s,
                                                           300s, 300s}));
  auto const tenth = timings.scaled(0.1);
  EXPECT_EQ(global_monitor::pause_after(tenth, 0), 1500ms);
  EXPECT_EQ(global_monitor::pause_after(tenth, 40), 30s) << "the cap scales too";
}

// A dead process is restarted at any age. A live one that is not yet running is left idle until
// the start bound, which lies between the 200 s and 299 s cases, and a live running one is checked
// over HTTP once the grace is over.
TEST(MonitorRules, a_slow_start_is_left_alone_while_its_process_lives_within_the_bound) {
  Timings const timings;
  LogCapture log;
  struct Case {
    char const* name;
    bool running, alive;
    std::chrono::nanoseconds age;
    Verdict verdict;
  };
  Case const cases[] = {
      {"running in grace", true, true, 10s, Verdict::idle},
      {"starting in grace", false, true, 10s, Verdict::idle},
      {"died in grace", false, false, 10s, Verdict::restart},
      {"running after grace", true, true, 60s, Verdict::check_http},
      {"still starting after grace", false, true, 200s, Verdict::idle},
      {"start past the bound", false, true, 299s, Verdict::restart},
      {"exited after grace", false, false, 60s, Verdict::restart},
  };
  for (auto const& c : cases) {
    // Starts at one so that a reset can be seen. Verdicts other than check_http clear the count,
    // since failed checks only add up when they follow each other.
    Counters counters{.restart_failures = 0, .health_failures = 1};
    instances::GlobalSidecarStatus status{31600, c.running, {}, c.alive};
    EXPECT_EQ(global_monitor::assess(timings, status, c.age, counters), c.verdict) << c.name;
    if (c.verdict != Verdict::check_http) {
      EXPECT_EQ(counters.health_failures, 0u) << c.name;
    }
  }
  EXPECT_TRUE(log.contains(
      "[sidecar] Global sidecar on port 31600 died during startup (age 10s), restarting"));
  // With no instance registered the failed checks are forgotten but the failed restarts are kept,
  // because they set the length of the pause.
  Counters counters{.restart_failures = 3, .health_failures = 4};
  EXPECT_EQ(global_monitor::assess(timings, std::nullopt, 0s, counters), Verdict::idle);
  EXPECT_EQ(counters.health_failures, 0u);
  EXPECT_EQ(counters.restart_failures, 3u) << "no instance keeps the long pause";
}

// The count runs 1, 0, 1, 2: the success in between clears the first failure, so only two failures
// in a row ask for a restart.
TEST(MonitorRules, one_failed_http_check_is_a_blip_and_two_restart) {
  LogCapture log;
  Counters counters;
  EXPECT_FALSE(global_monitor::after_http_check(31600, false, counters));
  EXPECT_TRUE(log.contains(
      "[sidecar] Global sidecar on port 31600 HTTP health check failed (1/2) — alive, deferring "
      "restart (transient blip guard)"));
  EXPECT_FALSE(global_monitor::after_http_check(31600, true, counters));
  EXPECT_EQ(counters.health_failures, 0u);
  EXPECT_FALSE(global_monitor::after_http_check(31600, false, counters));
  EXPECT_TRUE(global_monitor::after_http_check(31600, false, counters));
  // The count is left at two and not cleared here, so the restart message can still report it.
  EXPECT_EQ(counters.health_failures, 2u);
}

// Runs the real monitor coroutine on the runtime while the test thread moves its manual clock. A
// test registers an instance, sets the scripted outcomes, calls start() and then steps through
// pauses; the replaced check and restart job only count their calls and answer as scripted.
class Monitor : public ::testing::Test {
 protected:
  // The flag is set before the clock moves, so a monitor woken by it finds the shutdown requested.
  // 600 s is more than the longest pause of 300 s, and the abort covers a monitor that has not
  // ended by then.
  void TearDown() override {
    stopping = true;
    clock.advance(600s);
    if (handle) {
      handle->abort();
    }
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  // Called after the test has set its scripted answers. The lambdas keep a pointer to the fixture,
  // so the coroutine must not outlive it.
  void start() {
    global_monitor::Dependencies deps;
    deps.services = services;
    deps.shutdown_requested = [this] { return stopping.load(); };
    deps.http_check = [this](uint16_t) -> boost::asio::awaitable<bool> {
      ++checks;
      co_return healthy.load();
    };
    deps.restart = [this]() -> std::expected<uint16_t, std::string> {
      ++restarts;
      // Imitates a restart that fails after the old instance was already taken out of the
      // registry.
      if (restart_removes_instance) {
        std::lock_guard lock(registry->mutex);
        registry->manager.take_instance("__global__");
      }
      if (restart_succeeds) return uint16_t{31700};
      return std::unexpected(std::string("scripted failure"));
    };
    handle.emplace(runtime.spawn(global_monitor::monitor_global_sidecar(std::move(deps))));
  }
  // Moves the clock to the end of the next pause, checking that nothing ran before it.
  void pause_then_cycle(std::chrono::seconds pause) {
    // The monitor must be asleep before the clock moves; time advanced earlier would not count
    // towards its pause.
    ASSERT_TRUE(test_support::eventually([&] { return clock.sleeper_count() == 1; }));
    int const before = restarts.load() + checks.load();
    // For a pause of 15 s the clock goes 14 s, then real time gives a wrongly woken monitor 20 ms
    // to show itself, and only then comes the last second.
    clock.advance(pause - 1s);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(restarts.load() + checks.load(), before) << "woke before " << pause.count() << "s";
    ASSERT_EQ(clock.sleeper_count(), 1u);
    // Returns without waiting for the woken cycle, so callers wait for its effect themselves.
    clock.advance(1s);
  }
  LogCapture log;
  runtime::ManualClock clock;
  std::shared_ptr<test_support::TestHost> host = std::make_shared<test_support::TestHost>("/nowhere");
  SidecarRegistryHandle registry = create_sidecar_state();
  // The HTTP checks are scripted, so the client is only named; its io_context never runs (and is
  // stopped, so that the client stops without it).
  boost::asio::io_context unused_io;
  // The comma expression stops the context first and then passes it on to the client.
  net::HttpClient http{(unused_io.stop(), unused_io)};
  // Built over the runtime below, which it only names until the monitor starts.
  std::shared_ptr<SidecarServices> services =
      std::make_shared<SidecarServices>(runtime, http, clock, Timings{}, host, registry);
  // Atomic because the monitor uses these on the runtime's side while the test thread reads and
  // sets them. The two plain flags further down are only written before start().
  std::atomic<bool> stopping{false};
  std::atomic<bool> healthy{true};
  std::atomic<int> checks{0};
  std::atomic<int> restarts{0};
  bool restart_succeeds = false;
  bool restart_removes_instance = false;
  // Empty until start(), so TearDown has nothing to abort in a test that never started the
  // monitor.
  std::optional<runtime::JoinHandle<void>> handle;
  // Last, so that it stops the monitor before anything the monitor uses goes away.
  runtime::Runtime runtime;
};

TEST_F(Monitor, failed_restarts_back_off_and_switch_to_the_backing_off_text) {
  register_global(registry, clock, /*exited=*/true, /*running=*/false, 1h);
  start();
  // Each pause follows one more failure than the one before: 15 s comes before the first restart,
  // and 300 s before the sixth.
  std::chrono::seconds const pauses[] = {15s, 30s, 60s, 120s, 240s, 300s};
  int expected = 0;
  for (auto pause : pauses) {
    pause_then_cycle(pause);
    ++expected;
    ASSERT_TRUE(test_support::eventually([&] { return restarts.load() == expected; })) << pause.count();
  }
  // The job counts its call before its failure is logged, so the count alone is no proof of the
  // message. Once the sixth line is there, the earlier ones are too.
  ASSERT_TRUE(log.wait_for("(6 consecutive failures, backing off): scripted failure"));
  EXPECT_TRUE(log.contains(
      "[sidecar] Failed to auto-restart global sidecar (attempt 1): scripted failure"));
  EXPECT_TRUE(log.contains(
      "[sidecar] Failed to auto-restart global sidecar (attempt 4): scripted failure"));
  // The wording changes at the fifth failure: the first four are numbered attempts, later ones a
  // run of consecutive failures.
  EXPECT_TRUE(log.contains(
      "[sidecar] Failed to auto-restart global sidecar (5 consecutive failures, backing off)"));
  EXPECT_TRUE(
      log.contains("[sidecar] Global sidecar on port 31600 is unhealthy (alive=false, "
                   "health_failures=0), auto-restarting..."));
}

TEST_F(Monitor,
       a_failed_restart_that_removed_the_instance_keeps_the_long_pause_and_starts_nothing) {
  restart_removes_instance = true;
  register_global(registry, clock, true, false, 1h);
  start();
  pause_then_cycle(15s);
  ASSERT_TRUE(test_support::eventually([&] { return restarts.load() == 1; }));
  // One failure makes the pause 30 s. It stays there twice, neither doubled to 60 s nor reset to
  // 15 s, since no further restart is tried.
  pause_then_cycle(30s);
  pause_then_cycle(30s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(restarts.load(), 1) << "no registered instance: nothing is started";
}

TEST_F(Monitor, a_successful_restart_emits_the_new_url_and_resets_the_pause) {
  restart_succeeds = true;
  // Marked running although its process is gone, so that the cleared flag checked below is the
  // monitor's doing.
  register_global(registry, clock, true, true, 1h);
  start();
  pause_then_cycle(15s);
  auto restarted = [&] {
    std::vector<std::pair<std::string, std::string>> found;
    for (auto const& event : host->events())
      if (event.first == "global-sidecar:restarted") found.push_back(event);
    return found;
  };
  ASSERT_TRUE(test_support::eventually([&] { return !restarted().empty(); }));
  // The payload is JSON text, hence the inner quotes.
  EXPECT_EQ(restarted()[0].second, "\"http://127.0.0.1:31700\"");
  EXPECT_TRUE(log.contains(
      "[sidecar] Global sidecar auto-restarted on port 31700 (http://127.0.0.1:31700)"));
  {
    // The scripted job replaces nothing, so the old instance is still registered and its flag can
    // be read.
    std::lock_guard lock(registry->mutex);
    EXPECT_FALSE(registry->manager.find_instance("__global__")->running)
        << "cleared before the restart job";
  }
  // Success sets the failure count back, so the next pause is 15 s again.
  pause_then_cycle(15s);
}

TEST_F(Monitor, two_failed_checks_of_a_live_sidecar_restart_it) {
  healthy = false;
  register_global(registry, clock, false, true, 1h);
  start();
  pause_then_cycle(15s);
  ASSERT_TRUE(log.wait_for("HTTP health check failed (1/2)"));
  EXPECT_EQ(restarts.load(), 0);
  // Still 15 s, because a failed check does not lengthen the pause; only a failed restart does.
  pause_then_cycle(15s);
  ASSERT_TRUE(test_support::eventually([&] { return restarts.load() == 1; }));
  EXPECT_TRUE(log.contains("is unhealthy (alive=true, health_failures=2), auto-restarting..."));
}

TEST_F(Monitor, a_slow_start_is_not_restarted) {
  // After two pauses the age is 40 s: past the grace, still not running, but alive and far below
  // the start bound.
  register_global(registry, clock, false, false, 10s);
  start();
  pause_then_cycle(15s);
  pause_then_cycle(15s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_FALSE(log.contains("died during startup"));
}

TEST_F(Monitor, an_update_shutdown_pauses_every_check) {
  // The same setup restarts after two cycles when the gate is open, so the zero below is due to
  // the closed gate.
  healthy = false;
  register_global(registry, clock, false, true, 1h);
  auto guard = services->update_gate().begin_shutdown();
  ASSERT_TRUE(guard);
  start();
  pause_then_cycle(15s);
  pause_then_cycle(15s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checks.load() + restarts.load(), 0);
}

TEST_F(Monitor, ends_after_its_pause_once_shutdown_began) {
  start();
  ASSERT_TRUE(test_support::eventually([&] { return clock.sleeper_count() == 1; }));
  // Set while the monitor sleeps, so it is noticed only when the 15 s pause ends.
  stopping = true;
  clock.advance(15s);
  ASSERT_TRUE(log.wait_for("[sidecar] Global sidecar monitor stopping (app shutdown)"));
  EXPECT_TRUE(log.contains("[sidecar] Global sidecar health monitor started"));
}

}  // namespace
}  // namespace quillop::sidecar
