// Health and readiness checks, the start-up barrier, the port file and the update gate.
#include "net/http_client.hpp"
#include "process/spawn.hpp"
#include "sidecar/blocking_wait.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/health.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/services.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/timings.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json.hpp>
#include <fstream>
#include <stdexcept>
#include <future>
#include <thread>

namespace quillop::sidecar {
namespace {

using test_support::LogCapture;
using namespace std::chrono_literals;

// Port 0 lets the kernel choose a free port, and closing the socket leaves nothing listening
// there. A connection to the returned number is then refused at once, without waiting for a
// time-out.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A fake sidecar started through the real launch, so the checks meet a real Node.js server.
class Checks : public ::testing::Test {
 protected:
  // Besides GoogleTest, some tests call this halfway through, to stop one fake sidecar before
  // starting the next with another configuration. It therefore has to work more than once in a
  // test. The registry's mutex is held while its manager is used.
  void TearDown() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  uint16_t start(boost::json::object config) {
    // The configuration is written before the launch, so the new child finds it when it starts.
    resources.configure(std::move(config));
    auto port = instances::start_tab_sidecar(services, "tab", resources.dir());
    // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
    // here and the test goes on with port 0.
    if (!port) ADD_FAILURE() << port.error();
    return port.value_or(0);
  }
  // The order of the members matters. The HTTP client needs the runtime, the services need both,
  // and the two references at the end point into the services. Destruction runs the other way, so
  // the services go first and the sweep goes last.
  test_support::SidecarSweep sweep;
  LogCapture log;
  test_support::FakeResources resources;
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  // The launches wait for real children on real time; the checks under test get a manual
  // clock of their own where their own waiting is the subject.
  SidecarServices services{runtime, http, runtime::system_clock(), Timings{}.scaled(0.1),
                           std::make_shared<test_support::TestHost>(resources.dir())};
  SidecarRegistryHandle const& registry = services.registry();
  Timings const& timings = services.timings();
};

// A delay of 600 ms fits into the ten-second limit on the real clock. The second sidecar would
// need 60 s, so its one-second limit must run out, and a manual clock makes that quick.
TEST_F(Checks, readiness_waits_through_the_phases_and_reports_the_last_one_on_time_out) {
  auto port = start({{"readyDelayMs", 600}});
  EXPECT_TRUE(runtime.block_on(health::wait_for_readiness(http, runtime::system_clock(), timings, port, 10)));
  TearDown();
  port = start({{"readyDelayMs", 60000}});
  runtime::ManualClock clock;
  // The wait blocks its thread, so it runs on another one while this thread moves the clock in
  // steps of one readiness poll.
  auto waiting = std::async(std::launch::async, [&] {
    return runtime.block_on(health::wait_for_readiness(http, clock, timings, port, 1));
  });
  auto late = test_support::drive_until(clock, waiting, runtime::clock_span(timings.readiness_poll));
  ASSERT_TRUE(late) << "the wait ends once a second has passed on its clock";
  // There are two layers here: the outer one says whether the wait ended while the clock was
  // driven, the inner one whether the sidecar became ready.
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error(), "sidecar /health/ready timed out after 1s (last phase: indexing)");
  // The scaled poll is 25 ms, so the wait must end between 1000 and 1050 ms on its clock: not
  // before the limit, and less than two polls after it.
  EXPECT_GE(clock.now(), 1000ms);
  EXPECT_LT(clock.now(), 1000ms + runtime::clock_span(timings.readiness_poll) * 2);
  // A limit of zero fails too, and its text names no last phase.
  auto zero = runtime.block_on(health::wait_for_readiness(http, clock, timings, port, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "sidecar /health/ready timed out after 0s");
}

TEST_F(Checks, a_failed_initialisation_ends_the_readiness_wait_at_once) {
  auto port = start({{"readinessFails", true}});
  // Nothing moves this clock: a wait that slept even once would never end.
  runtime::ManualClock clock;
  auto waiting = std::async(std::launch::async, [&] {
    return runtime.block_on(health::wait_for_readiness(http, clock, timings, port, 30));
  });
  // The 30 s are real time and serve only to notice a wait that hangs. The clock reading of 0 at
  // the end shows that no pause was taken.
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("sidecar deferred init failed: {")) << failed.error();
  EXPECT_EQ(clock.now(), 0ms);
}

// An answer with status 500 makes the check false but leaves no line, since the request itself
// worked. A cut or refused connection gives false as well and is logged with the port.
TEST_F(Checks, http_health_is_true_only_for_2xx_and_logs_only_failed_requests) {
  auto healthy = start({});
  EXPECT_TRUE(runtime.block_on(health::check_sidecar_http_health(http, timings, healthy)));
  TearDown();
  // The launch itself must succeed with this status, or start would record a failure. Being up for
  // a launch is thus a weaker condition than passing this check.
  auto broken = start({{"healthStatus", 500}});
  EXPECT_FALSE(runtime.block_on(health::check_sidecar_http_health(http, timings, broken)));
  EXPECT_FALSE(
      log.contains("[sidecar] HTTP health check failed on port " + std::to_string(broken)));
  TearDown();
  // The fake server drops the connection for the listed paths, so the request begins but gets no
  // full answer.
  auto cut = start({{"closeMidRequest", boost::json::array{"/health"}}});
  EXPECT_FALSE(runtime.block_on(health::check_sidecar_http_health(http, timings, cut)));
  EXPECT_TRUE(
      log.contains("[sidecar] HTTP health check failed on port " + std::to_string(cut) + ": "));
  auto refused = closed_port();
  EXPECT_FALSE(runtime.block_on(health::check_sidecar_http_health(http, timings, refused)));
  EXPECT_TRUE(
      log.contains("[sidecar] HTTP health check failed on port " + std::to_string(refused) + ": "));
}

// The closed port makes the connection attempts fail quickly, so what passes on the manual clock
// is the pauses. The probe answers false, meaning that the process is gone, and that ends the wait
// long before the 600 attempts are used up.
TEST(HealthWait, the_probe_is_asked_first_at_the_fifth_attempt_after_the_backed_off_pauses) {
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  Timings const timings;
  int calls = 0;
  auto port = closed_port();
  auto waiting = std::async(std::launch::async, [&] {
    return runtime.block_on(health::wait_for_health(clock, timings, port, [&] {
      ++calls;
      return false;
    }));
  });
  // Steps of 1 ms keep the clock close to the end of each pause.
  auto failed = test_support::drive_until(clock, waiting, 1ms);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), "Sidecar process exited during health check on port " +
                                 std::to_string(port) + " (detected at attempt 5)");
  // One call in five attempts shows that the first four did not ask the probe.
  EXPECT_EQ(calls, 1);
  // Four pauses before the fifth attempt: 50, 100, 200 and 400 ms.
  EXPECT_GE(clock.now(), 750ms);
}

// An open port alone does not prove that the child is up, since another program may hold it. The
// process group of the listener decides, and a group of 0 switches that comparison off.
TEST(HealthWait, a_connection_counts_only_from_a_listener_of_the_childs_group) {
  LogCapture log;
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  Timings const timings;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing here accepts connections. The kernel completes them through the backlog, which is
  // enough for a check that only connects.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  uint16_t const port = ntohs(address.sin_port);
  // The child's pid serves as the number of a group that this process does not belong to, while
  // the listener belongs to this process.
  auto other_group = test_support::sleeper_child();

  struct Case {
    char const* name;
    int group;
    health::HealthOutcome want;
  } const cases[] = {
      {"this process's own group", ::getpgrp(), health::HealthOutcome::up},
      {"another group", other_group.pid(), health::HealthOutcome::port_held},
      {"no group to check", 0, health::HealthOutcome::up},
  };
  for (auto const& c : cases) {
    auto waited = runtime.block_on(health::wait_for_health(clock, timings, port, {}, c.group));
    // A port held by someone else is an outcome and not an error, so the result has a value in all
    // three rows.
    ASSERT_TRUE(waited) << c.name << ": " << waited.error();
    EXPECT_EQ(*waited, c.want) << c.name;
  }
  EXPECT_EQ(clock.now(), 0ms) << "each answered at its first attempt";
  // The middle row alone may write this line; the count over all three runs is therefore 1.
  EXPECT_EQ(log.count("[sidecar] Port " + std::to_string(port) +
                      " answers from a process outside the sidecar's group; trying another port"),
            1u);
  ::close(fd);
}

boost::asio::awaitable<std::expected<int, std::string>> scripted_answer(int value) {
  // The function is a coroutine, so this throw happens when it runs and not when it is called. The
  // exception thus reaches whoever waits for the result.
  if (value < 0) throw std::runtime_error("the coroutine broke");
  if (value == 0) co_return std::unexpected(std::string("zero refused"));
  co_return value;
}

// The answer is a plain bool, unlike the expected type above. The waiting function then adds the
// error channel itself.
boost::asio::awaitable<bool> scripted_check(bool value) { co_return value; }

// Three endings come back through one result type: a value, the coroutine's own error, and an
// exception turned into an error with its message.
TEST(BlockingWait, a_blocking_job_gets_the_coroutines_answer_or_what_ended_it) {
  runtime::Runtime runtime;
  struct Case {
    char const* name;
    int value;
    std::expected<int, std::string> want;
  } const cases[] = {
      {"a value", 7, 7},
      {"its own error", 0, std::unexpected(std::string("zero refused"))},
      {"an exception", -1, std::unexpected(std::string("the coroutine broke"))},
  };
  for (auto const& c : cases) {
    // From the blocking pool, where `block_on` refuses to wait.
    auto from_pool = [&]() -> boost::asio::awaitable<std::expected<int, std::string>> {
      // The job blocks a thread of the pool while the coroutine runs on the runtime. Capturing by
      // reference is fine because the outer block_on does not return before the job is done.
      auto work = runtime.spawn_blocking([&] { return run_and_wait(runtime, scripted_answer(c.value)); });
      co_return co_await std::move(work);
    };
    EXPECT_EQ(runtime.block_on(from_pool()), c.want) << c.name;
  }
  auto checked = run_and_wait(runtime, scripted_check(true));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(*checked);

  // A stopped runtime will not run the coroutine, so its answer can never come. The wait must end
  // with an error here and not hang.
  runtime::Runtime stopped;
  stopped.stop();
  auto unrun = run_and_wait(stopped, scripted_answer(7));
  ASSERT_FALSE(unrun);
  EXPECT_EQ(unrun.error(), "the runtime stopped before the wait ended");
}

TEST(Barrier, waits_until_opened_and_logs_a_long_wait) {
  LogCapture log;
  runtime::ManualClock clock;
  Timings timings;
  // One look after 300 ms, so the test knows where the waiting thread sleeps.
  timings.barrier_poll = 300ms;
  cleanup::StartupBarrier barrier;
  barrier.wait(clock, timings, 15s);  // never created: returns at once
  EXPECT_EQ(clock.now(), 0ms);
  barrier.create();
  EXPECT_FALSE(barrier.is_open());
  // A wait of zero on a closed barrier logs the time-out and returns, but does not open the
  // barrier: the next wait still goes to sleep.
  barrier.wait(clock, timings, 0s);
  EXPECT_TRUE(log.contains("[sidecar] Startup cleanup barrier timed out after "));

  auto waiting = std::async(std::launch::async, [&] { barrier.wait(clock, timings, 15s); });
  // The clock may move only once the other thread sleeps on it. Moved earlier, the 299 ms would be
  // over before the sleep began, and the later 1 ms would not wake it.
  ASSERT_TRUE(test_support::eventually([&] { return clock.sleeper_count() == 1; }));
  clock.advance(299ms);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << "the barrier is still closed";
  // The flag false means that there was no earlier lock file, so the scan is skipped, yet the
  // barrier is still opened. The sleeper notices this at its next look, at 300 ms, which is why
  // the log says 300ms and not 299ms.
  cleanup::cleanup_stale_sidecars(barrier, false);
  clock.advance(1ms);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(barrier.is_open());
  EXPECT_TRUE(log.contains(
      "[sidecar] True first launch (no prior lock file) — skipping stale process scan"));
  EXPECT_TRUE(log.contains("[sidecar] Sidecar spawn waited 300ms for startup cleanup"));
}

// The default poll is 25 ms and the threshold for the log is 100 ms. One poll therefore ends the
// wait well below it.
TEST(Barrier, a_wait_shorter_than_the_log_threshold_is_not_logged) {
  LogCapture log;
  runtime::ManualClock clock;
  Timings const timings;
  cleanup::StartupBarrier barrier;
  barrier.create();
  auto waiting = std::async(std::launch::async, [&] { barrier.wait(clock, timings, 15s); });
  ASSERT_TRUE(test_support::eventually([&] { return clock.sleeper_count() == 1; }));
  barrier.open();
  // Opening the barrier does not wake the sleeper. The clock has to reach the next look first.
  clock.advance(runtime::clock_span(timings.barrier_poll));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(log.contains("[sidecar] Sidecar spawn waited "));
}

TEST(Barrier, a_fault_in_the_clean_up_job_still_opens_the_barrier) {
  LogCapture log;
  cleanup::StartupBarrier barrier;
  barrier.create();
  EXPECT_TRUE(cleanup::run_startup_cleanup_job(barrier, true));
  EXPECT_TRUE(barrier.is_open());
  // Which line appears depends on whether the scan found leftover processes on this machine, so
  // either one will do.
  EXPECT_TRUE(log.contains("[sidecar] Startup cleanup complete in ") ||
              log.contains("[sidecar] Startup cleanup: killed "));
}

TEST(PortFile, holds_exactly_the_digits_and_is_removed_silently) {
  LogCapture log;
  auto path = cleanup::global_port_file_path();
  ASSERT_TRUE(path);
  cleanup::write_global_port_file(8080);
  // Binary mode and a read of the whole file would show a trailing newline, which must not be
  // there.
  std::ifstream in(*path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "8080");
  cleanup::remove_global_port_file();
  EXPECT_FALSE(std::filesystem::exists(*path));
  // The second removal finds no file. Comparing line counts shows that this is not logged at all,
  // whatever the text might be.
  size_t lines = log.lines().size();
  cleanup::remove_global_port_file();
  EXPECT_EQ(log.lines().size(), lines);

  // A home without a data folder: nothing is created.
  std::string saved = std::getenv("HOME");
  // The path was worked out under the old HOME. Two levels up from the port file is the folder
  // above the data folder.
  auto bare = path->parent_path().parent_path() / "bare-home";
  std::filesystem::create_directories(bare);
  ::setenv("HOME", bare.c_str(), 1);
  // The write looks HOME up again, meets a home without the data folder and gives up with a
  // warning.
  cleanup::write_global_port_file(8080);
  EXPECT_FALSE(std::filesystem::exists(bare / ".quillop")) << "the data folder is not created";
  EXPECT_EQ(log.level_of("[sidecar] Failed to write port file "), log::LogLevel::warn);
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(UpdateGate, permits_hold_up_the_shutdown_and_a_closed_gate_refuses_them) {
  LogCapture log;
  shutdown::UpdateGate gate;
  shutdown::UpdateGate other;
  auto permit = gate.begin_spawn_permit();
  ASSERT_TRUE(permit);
  // Closing the gate blocks as long as a permit is out, so it runs on another thread while this
  // one keeps the permit.
  auto closing = std::async(std::launch::async, [&] { return gate.begin_shutdown(); });
  // The gate counts as closed before the last permit is back. Otherwise new permits could keep
  // coming and the shutdown might wait for ever.
  ASSERT_TRUE(test_support::eventually([&] { return gate.shutdown_in_progress(); }));
  ASSERT_TRUE(log.wait_for("[sidecar] Waiting for 1 owner creation(s) before update shutdown"));
  auto refused = gate.begin_spawn_permit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
  EXPECT_FALSE(other.shutdown_in_progress()) << "each set of services has a gate of its own";
  EXPECT_TRUE(other.begin_spawn_permit());
  // A second shutdown is refused at once and does not queue behind the first; waiting here would
  // hang the test, since this thread holds the permit.
  auto twice = gate.begin_shutdown();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
  { auto released = std::move(*permit); }
  // The permit was moved into a short scope and ended there, which lets the closing thread finish.
  // The guard is ended in the same way below, and that opens the gate again.
  auto guard = closing.get();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(log.contains("[sidecar] Update shutdown gate acquired"));
  { auto released = std::move(*guard); }
  EXPECT_FALSE(gate.shutdown_in_progress());
  EXPECT_TRUE(log.contains("[sidecar] Update shutdown gate released"));
  // This permit is a temporary and ends with the statement, so the count after it is back to 0.
  EXPECT_TRUE(gate.begin_spawn_permit());
  EXPECT_EQ(gate.active_permits(), 0u);
}

TEST(UpdateGate, with_no_permit_out_the_gate_closes_at_once) {
  LogCapture log;
  shutdown::UpdateGate gate;
  // The call is made on the test's own thread, so a gate that waited without reason would hang
  // here.
  auto guard = gate.begin_shutdown();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(log.contains("[sidecar] Waiting for "));
}

// Ten matches go in and the text stops after pid 8. Pid 2 has no path, which must show as a
// placeholder and not as an empty field.
TEST(UpdateShutdown, describes_at_most_eight_matches) {
  std::vector<process::process_cleanup::ProcessMatch> matches;
  for (uint32_t pid = 1; pid <= 10; ++pid)
    matches.push_back({pid, "node", "cmd contains '--quillop-sidecar'", "",
                       pid == 2 ? std::nullopt : std::optional<std::string>("/n")});
  auto text = shutdown::describe_process_matches(matches);
  EXPECT_TRUE(text.starts_with(
      "pid=1 name=node reason=cmd contains '--quillop-sidecar' exe=/n | pid=2 name=node"));
  EXPECT_NE(text.find("exe=<unknown-exe>"), std::string::npos);
  EXPECT_NE(text.find("pid=8 "), std::string::npos);
  EXPECT_EQ(text.find("pid=9 "), std::string::npos);
}

TEST(UpdateShutdown, stops_every_sidecar_and_verifies_nothing_is_left) {
  test_support::SidecarSweep sweep;
  LogCapture log;
  test_support::FakeResources resources;
  runtime::Runtime runtime;
  net::HttpClient http(runtime.io_context());
  SidecarServices services(runtime, http, runtime::system_clock(), Timings{}.scaled(0.1),
                           std::make_shared<test_support::TestHost>(resources.dir()));
  auto port = instances::start_tab_sidecar(services, "tab", resources.dir());
  ASSERT_TRUE(port) << port.error();
  // The pid comes from the start event that the child wrote itself, so the later check does not
  // rely on the services' own bookkeeping.
  auto pid = static_cast<int>(resources.events("start").at(0).at("pid").as_int64());
  // The gate is closed first and the guard kept to the end of the test, so no new spawn permit is
  // given out while the sidecars are being stopped and counted.
  auto guard = services.update_gate().begin_shutdown();
  ASSERT_TRUE(guard);
  auto done = shutdown::shutdown_for_update_verified(services);
  EXPECT_TRUE(done) << done.error();
  EXPECT_FALSE(test_support::process_running(pid));
  EXPECT_TRUE(log.contains("[sidecar] Shutdown for update complete"));
  EXPECT_TRUE(log.contains("[sidecar] Stopping all sidecars and cleaning up child processes..."));
}

}  // namespace
}  // namespace quillop::sidecar
