// Health and readiness checks, the start-up barrier, the port file and the update gate.
#include "process/spawn.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/health.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/timings.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <thread>

namespace quillop::sidecar {
namespace {

using test_support::LogCapture;
using namespace std::chrono_literals;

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
  void SetUp() override { set_timing_scale(0.1); }
  void TearDown() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  uint16_t start(boost::json::object config) {
    resources.configure(std::move(config));
    auto port = instances::start_tab_sidecar(host, registry, "tab", resources.dir());
    if (!port) ADD_FAILURE() << port.error();
    return port.value_or(0);
  }
  test_support::SidecarPortLock ports;
  LogCapture log;
  test_support::FakeResources resources;
  test_support::TestHost host{resources.dir()};
  SidecarRegistryHandle registry = create_sidecar_state();
};

TEST_F(Checks, readiness_waits_through_the_phases_and_reports_the_last_one_on_time_out) {
  auto port = start({{"readyDelayMs", 600}});
  EXPECT_TRUE(health::wait_for_readiness(port, 10));
  TearDown();
  port = start({{"readyDelayMs", 60000}});
  auto late = health::wait_for_readiness(port, 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "sidecar /health/ready timed out after 1s (last phase: indexing)");
  auto zero = health::wait_for_readiness(port, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "sidecar /health/ready timed out after 0s");
}

TEST_F(Checks, a_failed_initialisation_ends_the_readiness_wait_at_once) {
  auto port = start({{"readinessFails", true}});
  auto before = std::chrono::steady_clock::now();
  auto failed = health::wait_for_readiness(port, 30);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("sidecar deferred init failed: {")) << failed.error();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(Checks, http_health_is_true_only_for_2xx_and_logs_only_failed_requests) {
  auto healthy = start({});
  EXPECT_TRUE(health::check_sidecar_http_health(healthy));
  TearDown();
  auto broken = start({{"healthStatus", 500}});
  EXPECT_FALSE(health::check_sidecar_http_health(broken));
  EXPECT_FALSE(
      log.contains("[sidecar] HTTP health check failed on port " + std::to_string(broken)));
  TearDown();
  auto cut = start({{"closeMidRequest", boost::json::array{"/health"}}});
  EXPECT_FALSE(health::check_sidecar_http_health(cut));
  EXPECT_TRUE(
      log.contains("[sidecar] HTTP health check failed on port " + std::to_string(cut) + ": "));
  auto refused = closed_port();
  EXPECT_FALSE(health::check_sidecar_http_health(refused));
  EXPECT_TRUE(
      log.contains("[sidecar] HTTP health check failed on port " + std::to_string(refused) + ": "));
}

TEST(HealthWait, the_probe_is_asked_first_at_the_fifth_attempt) {
  set_timing_scale(0.02);
  int calls = 0;
  auto port = closed_port();
  auto failed = health::wait_for_health(port, [&] {
    ++calls;
    return false;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Sidecar process exited during health check on port " +
                                std::to_string(port) + " (detected at attempt 5)");
  EXPECT_EQ(calls, 1);
}

TEST(Barrier, waits_until_opened_and_logs_a_long_wait) {
  set_timing_scale(1);
  LogCapture log;
  cleanup::wait_for_startup_cleanup(15s);  // never created: returns at once
  cleanup::create_startup_barrier();
  EXPECT_FALSE(cleanup::startup_barrier_open());
  cleanup::wait_for_startup_cleanup(0s);
  EXPECT_TRUE(log.contains("[sidecar] Startup cleanup barrier timed out after "));
  auto opener = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(300ms);
    cleanup::cleanup_stale_sidecars(false);
  });
  cleanup::wait_for_startup_cleanup(15s);
  opener.get();
  EXPECT_TRUE(cleanup::startup_barrier_open());
  EXPECT_TRUE(log.contains(
      "[sidecar] True first launch (no prior lock file) — skipping stale process scan"));
  EXPECT_TRUE(log.contains("[sidecar] Sidecar spawn waited "));
}

TEST(Barrier, a_fault_in_the_clean_up_job_still_opens_the_barrier) {
  LogCapture log;
  cleanup::create_startup_barrier();
  EXPECT_TRUE(cleanup::run_startup_cleanup_job(true));
  EXPECT_TRUE(cleanup::startup_barrier_open());
  EXPECT_TRUE(log.contains("[sidecar] Startup cleanup complete in ") ||
              log.contains("[sidecar] Startup cleanup: killed "));
}

TEST(PortFile, holds_exactly_the_digits_and_is_removed_silently) {
  LogCapture log;
  auto path = cleanup::global_port_file_path();
  ASSERT_TRUE(path);
  cleanup::write_global_port_file(8080);
  std::ifstream in(*path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "8080");
  cleanup::remove_global_port_file();
  EXPECT_FALSE(std::filesystem::exists(*path));
  size_t lines = log.lines().size();
  cleanup::remove_global_port_file();
  EXPECT_EQ(log.lines().size(), lines);

  // A home without a data folder: nothing is created.
  std::string saved = std::getenv("HOME");
  auto bare = path->parent_path().parent_path() / "bare-home";
  std::filesystem::create_directories(bare);
  ::setenv("HOME", bare.c_str(), 1);
  cleanup::write_global_port_file(8080);
  EXPECT_FALSE(std::filesystem::exists(bare / ".quillop")) << "the data folder is not created";
  EXPECT_EQ(log.level_of("[sidecar] Failed to write port file "), log::LogLevel::warn);
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(UpdateGate, permits_hold_up_the_shutdown_and_a_closed_gate_refuses_them) {
  LogCapture log;
  auto permit = shutdown::begin_update_spawn_permit();
  ASSERT_TRUE(permit);
  auto closing = std::async(std::launch::async, [] { return shutdown::begin_update_shutdown(); });
  ASSERT_TRUE(test_support::eventually([] { return shutdown::UPDATE_SHUTDOWN_IN_PROGRESS.load(); }));
  ASSERT_TRUE(log.wait_for("[sidecar] Waiting for 1 owner creation(s) before update shutdown"));
  auto refused = shutdown::begin_update_spawn_permit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
  auto twice = shutdown::begin_update_shutdown();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
  { auto released = std::move(*permit); }
  auto guard = closing.get();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(log.contains("[sidecar] Update shutdown gate acquired"));
  { auto released = std::move(*guard); }
  EXPECT_FALSE(shutdown::UPDATE_SHUTDOWN_IN_PROGRESS.load());
  EXPECT_TRUE(log.contains("[sidecar] Update shutdown gate released"));
  EXPECT_TRUE(shutdown::begin_update_spawn_permit());
  EXPECT_EQ(shutdown::active_permits(), 0u);
}

TEST(UpdateGate, with_no_permit_out_the_gate_closes_at_once) {
  LogCapture log;
  auto guard = shutdown::begin_update_shutdown();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(log.contains("[sidecar] Waiting for "));
}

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
  set_timing_scale(0.1);
  test_support::SidecarPortLock ports;
  LogCapture log;
  test_support::FakeResources resources;
  test_support::TestHost host(resources.dir());
  auto registry = create_sidecar_state();
  auto port = instances::start_tab_sidecar(host, registry, "tab", resources.dir());
  ASSERT_TRUE(port) << port.error();
  auto pid = static_cast<int>(resources.events("start").at(0).at("pid").as_int64());
  auto guard = shutdown::begin_update_shutdown();
  ASSERT_TRUE(guard);
  auto done = shutdown::shutdown_for_update_verified(host, *registry);
  EXPECT_TRUE(done) << done.error();
  EXPECT_FALSE(test_support::process_running(pid));
  EXPECT_TRUE(log.contains("[sidecar] Shutdown for update complete"));
  EXPECT_TRUE(log.contains("[sidecar] Stopping all sidecars and cleaning up child processes..."));
}

}  // namespace
}  // namespace quillop::sidecar
