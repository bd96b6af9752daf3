// The relays' wiring and commands over an application without a main loop: what the commands
// answer before the state is there and for arguments that do not read, that the relays hand
// finished turns to the seam they were given, and that spills stay refused until the start-up
// inventory has run (and it removes what an earlier run left half-written).
#include "app/relay_wiring.hpp"
#include "app/ipc_table.hpp"

#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "net/proxy_spill.hpp"
#include "net/relay_commands.hpp"
#include "net/sse_proxy.hpp"
#include "notification/completion.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fstream>

namespace quillop::app {
namespace {

namespace json = boost::json;
using test_support::error_text;

// Members go in reverse order of declaration, so the harness with its application is destroyed
// while the seam, the clock, the client and the runtime that wire() passed to setup still exist. A
// test that skips wire() sees an application without any relay state.
class RelayWiring : public ::testing::Test {
 protected:
  // The refs folder belongs to the data folder and would outlast the fixture, so a spill left by
  // one test could be counted by the next test's inventory. Taking an error code keeps a missing
  // folder from throwing, and remove_all also clears the plain file that the failed-inventory test
  // puts there.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(relay_wiring::refs_dir(), ec);
  }

  // Arguments travel as a JSON object, as a payload from the interface would; leaving them out
  // sends an empty object, not null.
  framework::CommandResult call(std::string_view name, json::object args = {}) {
    return harness.call(net::relay_commands(), name,
                        framework::Payload(json::value(std::move(args))));
  }

  // Builds the relay state over the fixture's own parts and returns the spill store that setup
  // created, so that a test can compare it with what the application manages.
  std::shared_ptr<net::proxy_spill::ProxySpillManager> wire() {
    // The application's client is managed by a setup step of its own.
    harness.app().manage(http);
    return relay_wiring::setup(harness.app(), runtime, clock, *http, seam);
  }

  runtime::Runtime runtime{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "relay-wiring"}};
  std::shared_ptr<net::HttpClient> http = std::make_shared<net::HttpClient>(runtime.io_context());
  runtime::ManualClock clock;
  std::shared_ptr<notification::CompletionSeam> seam =
      std::make_shared<notification::CompletionSeam>();
  test_support::CommandHarness harness{runtime};
};

// Looking up the name alone would accept an entry that runs something else, so the table's task is
// compared with the command's own. The lookup gives null for an unknown name, hence the assertion
// before it is dereferenced.
TEST_F(RelayWiring, every_relay_command_is_in_the_ipc_table) {
  for (auto const& command : net::relay_commands()) {
    EXPECT_EQ(command.runs, framework::CommandRuns::runtime_task) << command.name;
    auto const* listed = ipc_table().find(command.name);
    ASSERT_NE(listed, nullptr) << command.name;
    EXPECT_EQ(listed->task, command.task) << command.name;
  }
  // Pins the size of the list: a relay command added or dropped has to be changed here too.
  EXPECT_EQ(net::relay_commands().size(), 4u);
  EXPECT_TRUE(check_ipc_table());
}

// The arguments are well formed, so the refusal comes from the missing state and not from reading
// them.
TEST_F(RelayWiring, commands_before_setup_answer_that_the_relays_are_not_available) {
  json::object const request{{"url", "http://127.0.0.1:1/x"}, {"method", "GET"}};
  struct Case {
    std::string_view name;
    json::object args;
  };
  for (auto const& [name, args] :
       std::vector<Case>{{"proxy_http_request", {{"request", request}}},
                         {"start_sse_proxy", {{"url", "http://127.0.0.1:1/e"}}},
                         {"stop_sse_proxy", {}},
                         {"stop_all_sse_proxies", {}}}) {
    auto answer = call(name, args);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(error_text(answer), "the network relays are not available") << name;
  }
}

// Covers a missing argument, a value of the wrong type and a `request` that lacks fields. A
// `request` given as an array is read by position, so two elements where four are expected are
// refused with both numbers in the message.
TEST_F(RelayWiring, arguments_that_do_not_read_change_nothing) {
  wire();
  struct Case {
    std::string_view name;
    json::object args;
    std::string_view error;
  };
  std::vector<Case> const cases{
      {"proxy_http_request", {}, "invalid args `request` for command `proxy_http_request`"},
      {"proxy_http_request",
       {{"request", json::array{"http://127.0.0.1:1/", "GET"}}},
       "invalid args `request` for command `proxy_http_request`: expected 4 elements, found 2"},
      {"proxy_http_request",
       {{"request", json::object{{"method", "GET"}}}},
       "invalid args `request` for command `proxy_http_request`"},
      {"start_sse_proxy", {{"tabId", "t"}}, "invalid args `url` for command `start_sse_proxy`"},
      {"start_sse_proxy", {{"url", 3}}, "invalid args `url` for command `start_sse_proxy`"},
      {"start_sse_proxy",
       {{"url", "http://127.0.0.1:1/e"}, {"tabId", 1}},
       "invalid args `tabId` for command `start_sse_proxy`"},
      {"stop_sse_proxy",
       {{"tabId", json::array{}}},
       "invalid args `tabId` for command `stop_sse_proxy`"},
  };
  for (auto const& [name, args, error] : cases) {
    auto answer = call(name, args);
    ASSERT_FALSE(answer) << name << " " << json::serialize(args);
    // Compared as a prefix, since the reader may add its own detail after the command's name.
    EXPECT_TRUE(error_text(answer).starts_with(error)) << error_text(answer);
  }
  // The state has to be there before its generation can be asked for. No generation under the
  // default tab key shows that the refused starts registered nothing there.
  auto state = harness.app().try_state<net::SseProxyState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(runtime.block_on(state->generation_of(std::string(net::kDefaultTabKey))), std::nullopt);
}

// A request with just `url` and `method` reads well, so this refusal is the relay's own text and
// not an "invalid args" answer.
TEST_F(RelayWiring, a_relative_url_is_refused_by_the_relay_and_stops_answer_null) {
  wire();
  auto refused =
      call("proxy_http_request", {{"request", json::object{{"url", "/api/x"}, {"method", "GET"}}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(error_text(refused).starts_with("[proxy] Blocked relative URL: '/api/x'"))
      << error_text(refused);
  // Stopping when nothing runs is a success that answers null, and `tabId` may be left out, so a
  // caller can stop without first asking whether a relay is there.
  for (std::string_view name : {"stop_sse_proxy", "stop_all_sse_proxies"}) {
    auto stopped = call(name);
    ASSERT_TRUE(stopped) << name << ": " << error_text(stopped);
    EXPECT_TRUE(stopped->is_null()) << name;
  }
}

// The comparisons are between pointers: the application must hold the very seam and store that the
// relays use, not equal copies.
TEST_F(RelayWiring, the_application_manages_the_given_seam_and_a_store_in_the_data_folder) {
  auto spill = wire();
  EXPECT_EQ(harness.app().try_state<notification::CompletionSeam>(), seam);
  EXPECT_EQ(harness.app().try_state<net::proxy_spill::ProxySpillManager>(), spill);
  ASSERT_TRUE(identity::quillop_data_dir());
  EXPECT_EQ(spill->refs_dir(), *identity::quillop_data_dir() / "refs");
  // What the relay's turn-ending events hand over reaches the seam's submitter.
  std::vector<std::string> submitted;
  // The submitter refers to a local vector while the seam belongs to the fixture and lives longer,
  // so nothing may be submitted once the test body has ended.
  seam->set_submitter([&](notification::SessionCompletionTerminal const& terminal) {
    submitted.push_back(json::serialize(terminal));
  });
  notification::submit_session_completion(harness.app(), json::object{{"turnId", "u1"}});
  // Read without waiting: the submitter has to have run by the time submit_session_completion
  // returns.
  EXPECT_EQ(submitted, std::vector<std::string>{R"({"turnId":"u1"})"});
}

// Three files are laid out: a half-written spill, and a published one with its metadata. The
// inventory must remove the first and leave the published file in place, which is the "removed 1"
// in its log line.
TEST_F(RelayWiring, spills_are_refused_until_the_inventory_has_removed_what_was_left) {
  auto spill = wire();
  auto const refs = spill->refs_dir();
  std::filesystem::create_directories(refs);
  std::string const id(32, 'e');
  std::ofstream(refs / (id + ".part")) << "half";
  std::ofstream(refs / std::string(32, 'f')) << "published";
  std::ofstream(refs / (std::string(32, 'f') + ".meta.json")) << "{}";

  // Asked before the inventory is started; afterwards the answer would depend on which of the two
  // ran first.
  auto refused = runtime.block_on(spill->prepare_spill());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "[proxy] startup ref inventory is incomplete; refusing new spill");

  // The capture has to exist before the inventory starts, or its closing line could be logged
  // unseen.
  test_support::LogCapture logs;
  auto inventory = relay_wiring::start_spill_inventory(spill);
  auto joined = runtime.block_on(inventory.join());
  ASSERT_TRUE(joined);
  EXPECT_TRUE(logs.contains("[proxy] startup spill inventory complete: removed 1"));
  EXPECT_FALSE(std::filesystem::exists(refs / (id + ".part")));
  EXPECT_TRUE(std::filesystem::exists(refs / std::string(32, 'f')));
  // The same call that was refused above now succeeds, so completing the inventory is what opens
  // the store.
  EXPECT_TRUE(runtime.block_on(spill->prepare_spill()));
}

TEST_F(RelayWiring, a_failed_inventory_is_logged_and_keeps_the_store_closed) {
  auto spill = wire();
  // A file where the folder should be: the listing fails.
  std::filesystem::create_directories(spill->refs_dir().parent_path());
  std::ofstream(spill->refs_dir()) << "not a folder";
  test_support::LogCapture logs;
  auto inventory = relay_wiring::start_spill_inventory(spill);
  // The join succeeds although the listing failed: the task deals with the error itself by logging
  // it, so a caller cannot learn of the failure from the join.
  ASSERT_TRUE(runtime.block_on(inventory.join()));
  EXPECT_EQ(
      logs.count("[proxy] startup spill inventory failed: [proxy] failed to scan refs directory"),
      1u);
  // An incomplete inventory is the condition under which prepare_spill refuses, so the store stays
  // closed after the failure.
  EXPECT_FALSE(runtime.block_on(spill->snapshot()).inventory_complete);
}

}  // namespace
}  // namespace quillop::app
