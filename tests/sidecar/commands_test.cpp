// The fifteen sidecar commands through their table, against the fake sidecar.
#include "sidecar/commands.hpp"

#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"

#include "sidecar/cleanup.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/timings.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fstream>

namespace quillop::sidecar::commands {
namespace {

namespace sc = quillop::sidecar;
using Result = std::expected<boost::json::value, std::string>;

// Drives the sidecar commands by name through their table and checks both their answers and their
// log lines. The services launch the fake sidecar on the system clock with the waits cut to a
// tenth, and the harness hands them to the commands as a managed Context. Commands and tests work
// on one registry, so what one call starts is what a later call finds, restarts or stops.
class Commands : public ::testing::Test {
 protected:
  // Runs while the members still exist, so the children are stopped before the folder, the runtime
  // and the services are destroyed. The manager is reached under the registry's mutex.
  void TearDown() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  // Through the table, as the interface calls; the error, where there is one, as its text.
  Result call(std::string_view name, boost::json::object args = {}) {
    auto answer = harness.call(commands(), name, boost::json::value(std::move(args)));
    if (!answer) return std::unexpected(test_support::error_text(answer));
    return std::move(*answer);
  }
  // Folds both outcomes into one comparable string: a command without a value reads null, a string
  // answer keeps its JSON quotes, and a failure gets the "error: " prefix.
  std::string text_of(Result const& result) {
    return result ? boost::json::serialize(*result) : "error: " + result.error();
  }
  test_support::SidecarSweep sweep;
  test_support::LogCapture log;
  test_support::FakeResources resources;
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  std::shared_ptr<sc::SidecarServices> services = std::make_shared<sc::SidecarServices>(
      runtime, http, runtime::system_clock(), sc::Timings{}.scaled(0.1),
      std::make_shared<test_support::TestHost>(resources.dir()));
  // A reference into the services' own handle, so it has to be declared after them.
  sc::SidecarRegistryHandle const& registry = services->registry();
  test_support::CommandHarness harness{runtime};
  // The initializer registers the context before a test body runs; the result is kept because a
  // constructor cannot assert it.
  bool const managed = harness.app().manage(std::make_shared<Context>(Context{services}));
};

TEST_F(Commands, the_table_holds_the_fifteen_commands) {
  ASSERT_TRUE(managed);
  EXPECT_EQ(commands().size(), 15u);
  for (auto const& command : commands())
    EXPECT_EQ(command.runs, framework::CommandRuns::blocking_pool) << command.name;
  EXPECT_EQ(test_support::error_text(harness.call(commands(), "cmd_nothing", boost::json::object())),
            "no command cmd_nothing");
}

TEST_F(Commands, queries_of_unknown_keys) {
  // Paired with the expected texts by index, so a call added here needs its answer at the same
  // place below. No sidecar was started before, which is why even ensure and restart fail: there
  // is no earlier folder to use.
  std::pair<char const*, boost::json::object> const calls[] = {
      {"cmd_get_sidecar_status", {}},
      {"cmd_get_server_url", {}},
      {"cmd_check_sidecar_alive", {}},
      {"cmd_get_tab_server_url", {{"tabId", "t9"}}},
      {"cmd_get_tab_sidecar_status", {{"tabId", "t9"}}},
      {"cmd_get_global_server_url", {}},
      {"cmd_stop_tab_sidecar", {{"tabId", "t9"}}},
      {"cmd_stop_sidecar", {}},
      {"cmd_ensure_sidecar_running", {}},
      {"cmd_restart_sidecar", {}},
  };
  // An unknown key is not treated alike everywhere: a status is an empty success, a stop succeeds
  // with null, and only a URL or a restart is an error.
  char const* const expected[] = {
      R"({"running":false,"port":0,"agent_dir":""})",
      "error: Sidecar is not running",
      "false",
      "error: No running sidecar for tab t9",
      R"({"running":false,"port":0,"agent_dir":""})",
      "error: No running sidecar for tab __global__",
      "null",
      "null",
      "error: No previous agent_dir to restart with",
      "error: No previous agent_dir to restart with",
  };
  for (size_t i = 0; i < std::size(calls); ++i)
    EXPECT_EQ(text_of(call(calls[i].first, calls[i].second)), expected[i]) << calls[i].first;
  EXPECT_TRUE(
      log.contains("[sidecar] Ensure running failed: No previous agent_dir to restart with"));
  EXPECT_TRUE(log.contains("[sidecar] Stopping tab t9"));
}

TEST_F(Commands, a_tab_start_answers_its_status_and_a_missing_folder_is_its_failure_line) {
  // Without the agentDir key the command logs the folder as None and leaves the refusal to the
  // start itself.
  auto refused = call("cmd_start_tab_sidecar", {{"tabId", "t1"}});
  EXPECT_EQ(text_of(refused), "error: Session Sidecar 't1' requires an agent directory");
  EXPECT_TRUE(log.contains("[sidecar] Starting for tab t1, agent_dir: None"));
  EXPECT_TRUE(log.contains(
      "[sidecar] Tab t1 failed to start: Session Sidecar 't1' requires an agent directory"));
  auto started =
      call("cmd_start_tab_sidecar", {{"tabId", "t1"}, {"agentDir", resources.dir().string()}});
  ASSERT_TRUE(started) << started.error();
  auto& status = started->as_object();
  EXPECT_TRUE(status.at("running").as_bool());
  EXPECT_EQ(status.at("agent_dir").as_string(), resources.dir().string());
  EXPECT_TRUE(log.contains("[sidecar] Tab t1 started on port " +
                           std::to_string(status.at("port").to_number<int64_t>())));
}

TEST_F(Commands, the_global_start_writes_the_port_file_only_on_success) {
  auto port_file = *sc::cleanup::global_port_file_path();
  // Stands for the file of an earlier start. Its four bytes must still be there after the failed
  // start below, which is checked by size.
  std::ofstream(port_file) << "1234";
  resources.configure({{"exitImmediately", 3}});
  auto failed = call("cmd_start_global_sidecar");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(log.contains("[sidecar] Global sidecar failed: "));
  EXPECT_EQ(test_support::eventually([&] { return std::filesystem::file_size(port_file) == 4; }),
            true);
  // An empty configuration drops the exit setting, so the same fake now stays up and listens.
  resources.configure({});
  auto started = call("cmd_start_global_sidecar");
  ASSERT_TRUE(started) << started.error();
  auto port = std::to_string(started->as_object().at("port").to_number<int64_t>());
  std::ifstream in(port_file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole file is compared, so it must hold the digits of the port and nothing else, not even
  // a newline.
  EXPECT_EQ(content, port);
  EXPECT_EQ(text_of(call("cmd_get_global_server_url")), "\"http://127.0.0.1:" + port + "\"");
  EXPECT_EQ(text_of(call("cmd_stop_all_sidecars")), "null");
  // Stopping everything also takes the port file away, so no reader finds the port of a stopped
  // sidecar.
  EXPECT_FALSE(std::filesystem::exists(port_file));
}

TEST_F(Commands, the_legacy_sidecar_restarts_with_its_folder_and_the_gate_refuses_starts) {
  auto started =
      call("cmd_start_sidecar", {{"agentDir", resources.dir().string()}, {"initialPrompt", "hi"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(log.contains("[sidecar] Starting for project: " + resources.dir().string()));
  EXPECT_EQ(text_of(call("cmd_check_sidecar_alive")), "true");
  auto port = started->as_object().at("port").to_number<int64_t>();
  EXPECT_EQ(text_of(call("cmd_get_server_url")),
            "\"http://127.0.0.1:" + std::to_string(port) + "\"");
  auto restarted = call("cmd_restart_sidecar");
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(restarted->as_object().at("agent_dir").as_string(), resources.dir().string());
  // Port candidates move on with each one taken, so the restarted process does not come back on
  // the old port.
  EXPECT_NE(restarted->as_object().at("port").to_number<int64_t>(), port);

  // Held to the end of the test, so each call below meets a closed gate.
  auto guard = services->update_gate().begin_shutdown();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(call("cmd_ensure_sidecar_running")) << "a running legacy sidecar needs no launch";
  // A second shutdown is refused, and its refusal must not open the gate that the first one holds.
  EXPECT_EQ(text_of(call("cmd_shutdown_for_update")), "error: UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
  EXPECT_TRUE(services->update_gate().shutdown_in_progress())
      << "the first shutdown's gate stays closed";
  // The order inside the legacy start shows here: it stops the running sidecar first and only then
  // meets the gate, so a refused start leaves none alive.
  auto refused = call("cmd_start_sidecar", {{"agentDir", resources.dir().string()}});
  EXPECT_EQ(text_of(refused), "error: UPDATE_SHUTDOWN_IN_PROGRESS");
  EXPECT_TRUE(log.contains("[sidecar] Failed to start: UPDATE_SHUTDOWN_IN_PROGRESS"));
  EXPECT_EQ(text_of(call("cmd_check_sidecar_alive")), "false")
      << "the start stopped the old one first";
}

TEST_F(Commands, the_update_shutdown_stops_everything_and_reopens_the_gate) {
  // Gives the shutdown a live sidecar to stop; the status at the end would otherwise be empty
  // anyway.
  ASSERT_TRUE(
      call("cmd_start_tab_sidecar", {{"tabId", "t1"}, {"agentDir", resources.dir().string()}}));
  EXPECT_EQ(text_of(call("cmd_shutdown_for_update")), "null");
  EXPECT_TRUE(log.contains("[sidecar] Shutdown for update requested"));
  EXPECT_TRUE(log.contains("[sidecar] Update shutdown gate released"));
  // Here the command took the gate itself, so by the time it has answered the gate must be open
  // again.
  EXPECT_FALSE(services->update_gate().shutdown_in_progress());
  EXPECT_EQ(text_of(call("cmd_get_tab_sidecar_status", {{"tabId", "t1"}})),
            R"({"running":false,"port":0,"agent_dir":""})");
}

}  // namespace
}  // namespace quillop::sidecar::commands
