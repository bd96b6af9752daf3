// Turn exchanges hold no thread: many turns waiting on a slow sidecar leave the process's thread
// count where it was and the blocking pool free for the application's own commands. It lives
// here, beside the application's commands, because it issues one of them.
#include "app/commands.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/cron_execute.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"
#include "support/command_harness.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quillop::app {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

std::size_t turn_requests(test_support::FakeResources const& resources) {
  std::size_t count = 0;
  for (auto const& event : resources.events("request"))
    if (event.at("method").as_string() == "POST" && event.at("url").as_string() == "/cron/execute-sync")
      ++count;
  return count;
}

// A file whose flush measures the command's path rather than the disk: tmpfs when there is one.
std::filesystem::path flushed_file() {
  std::filesystem::path folder = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
  auto path = folder / ("quillop-turns-test-" + std::to_string(::getpid()));
  std::ofstream(path) << "flushed";
  return path;
}

TEST(SidecarTurns, sixty_four_turns_in_flight_hold_no_thread_and_leave_the_blocking_pool_free) {
  constexpr std::size_t kTurns = 64;
  test_support::SidecarSweep sweep;
  test_support::LogCapture log;
  test_support::FakeResources resources;
  // Every turn is held for 30 s; the test ends them long before.
  boost::json::object held{{"delayMs", 30000}, {"body", {{"success", true}}}};
  resources.configure({{"routes", {{"POST /cron/execute-sync", boost::json::array{held}}}}});
  runtime::Runtime runtime;
  net::HttpClient http(runtime.io_context());
  auto host = std::make_shared<test_support::TestHost>(resources.dir());
  auto services = std::make_shared<sidecar::SidecarServices>(runtime, http, runtime::system_clock(),
                                                             sidecar::Timings{}.scaled(0.1), host);
  session_sidecar::SessionContext context(services, std::make_shared<session_sidecar::SessionState>());
  test_support::CommandHarness harness(runtime);
  auto port = sidecar::instances::start_tab_sidecar(*services, "turns", resources.dir());
  ASSERT_TRUE(port) << port.error();
  auto const file = flushed_file();
  auto fsync_payload = [&] { return boost::json::value({{"path", file.string()}, {"directory", false}}); };
  // Once, so that whatever the first flush sets up is part of the idle count.
  ASSERT_TRUE(harness.call(commands(), "cmd_fsync_path", fsync_payload()));

  std::size_t const idle = thread_count();
  std::vector<runtime::JoinHandle<session_sidecar::cron_execute::TurnResult>> turns;
  for (std::size_t index = 0; index < kTurns; ++index) {
    session_sidecar::cron_execute::CronExecutePayload payload;
    payload.task_id = "task-" + std::to_string(index);
    payload.queue_id = "q";
    payload.prompt = "wait";
    payload.session_id = "s-" + std::to_string(index);
    auto owner = sidecar::SidecarOwner::task(payload.task_id);
    turns.push_back(runtime.spawn(session_sidecar::cron_execute::execute_cron_task(
        context, std::move(owner), resources.dir().string(), std::move(payload), *port, nullptr)));
  }
  ASSERT_TRUE(test_support::eventually(
      [&] { return http.in_flight() == kTurns && turn_requests(resources) == kTurns; }, 60s))
      << http.in_flight() << " in flight, " << turn_requests(resources) << " seen by the sidecar";

  std::size_t const busy = thread_count();
  EXPECT_LE(busy, idle + 2) << "idle " << idle;
  EXPECT_GE(busy + 2, idle) << "idle " << idle;
  auto const asked = std::chrono::steady_clock::now();
  auto flushed = harness.call(commands(), "cmd_fsync_path", fsync_payload());
  auto const answered_after = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(flushed) << test_support::error_text(flushed);
  // Were the blocking pool taken by the turns, the flush would answer only once the first of
  // them had ended and freed a thread (after the sidecar's 30 s hold): a finished turn tells
  // that apart without reading the time.
  double const answered_ms = std::chrono::duration<double, std::milli>(answered_after).count();
  RecordProperty("fsync_answer_us", static_cast<int>(answered_ms * 1000));
  for (auto const& turn : turns) EXPECT_FALSE(turn.is_finished()) << "a turn ended before the flush answered";

  for (auto& turn : turns) turn.abort();
  EXPECT_TRUE(test_support::eventually([&] { return http.in_flight() == 0; }));
  EXPECT_EQ(turn_requests(resources), kTurns);
  std::filesystem::remove(file);
  std::lock_guard lock(services->registry()->mutex);
  services->registry()->manager.stop_all();
}

}  // namespace
}  // namespace quillop::app
