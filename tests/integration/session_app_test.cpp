// The staged application with its real sidecar server script, driven through the bridge as
// the interface drives it: session sidecars shared by their owners, their launch contract,
// release and the terminal notice, and the monitor's restart after a SIGKILL.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/json.hpp>

#include <algorithm>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so each has its own home and application, and the
// session ids of one test cannot meet those of another.
class SessionApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace);
    LaunchOptions options;
    // Monitor: first pass after 3.5 s instead of 35 s.
    options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}};
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use `client`
    // without checking it.
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }

  // Returns the whole answer, with "ok" beside "result" or "error", so that a test can also look
  // at a refusal.
  json::object ensure(std::string const& session, std::string const& owner_type,
                      std::string const& owner_id) {
    return (*client)->call("cmd_ensure_session_sidecar",
                           json::object{{"sessionId", session},
                                        {"workspacePath", workspace.string()},
                                        {"ownerType", owner_type},
                                        {"ownerId", owner_id}});
  }
  // On success "result" tells whether this release stopped the sidecar: false while another owner
  // remains, true for the last one.
  json::object release(std::string const& session, std::string const& owner_type,
                       std::string const& owner_id) {
    return (*client)->call(
        "cmd_release_session_sidecar",
        json::object{{"sessionId", session}, {"ownerType", owner_type}, {"ownerId", owner_id}});
  }

  // The order of the members matters. `sweep` and `workspace` are initialized from home.path, so
  // `home` must come first; destruction runs the other way, with client and app going before the
  // sweep and the home last.
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

// at() throws when the answer carries no result, so check "ok" before calling this.
uint16_t port_of(json::object const& answer) {
  return static_cast<uint16_t>(answer.at("result").as_object().at("port").as_int64());
}

TEST_F(SessionApp, two_tabs_share_one_sidecar_that_stops_with_its_last_owner) {
  // The global sidecar starts only once the management API has bound.
  ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();
  auto first = ensure("s-1", "tab", "t1");
  ASSERT_EQ(first["ok"], true) << json::serialize(first) << app->errors();
  EXPECT_EQ(first["result"].as_object().at("isNew"), true);
  // Same session with another owner: the sidecar is joined, not started again, so isNew turns
  // false and the port stays the same.
  auto second = ensure("s-1", "tab", "t2");
  ASSERT_EQ(second["ok"], true) << json::serialize(second);
  EXPECT_EQ(second["result"].as_object().at("isNew"), false);
  uint16_t port = port_of(first);
  EXPECT_EQ(port_of(second), port);

  // The process is found through its port, so the environment and arguments read below belong to
  // the sidecar that really listens there.
  int pid = sidecar_pid_on(port, home.path);
  ASSERT_GT(pid, 0);
  auto env = environment_of(pid);
  EXPECT_EQ(env["QUILLOP_SIDECAR_ID"], "s-1");
  auto generation =
      (*client)->call("cmd_get_session_generation", json::object{{"sessionId", "s-1"}});
  ASSERT_EQ(generation["ok"], true);
  // The environment holds text and the bridge answers with a number, so the number is converted
  // for the comparison. The same generation is expected again in the terminal event.
  EXPECT_EQ(env["QUILLOP_SIDECAR_GENERATION"], std::to_string(generation["result"].as_int64()));
  // The management API had bound before the interface asked for the global sidecar, so a
  // session sidecar started now gets its port and token.
  auto const management_port = env["QUILLOP_MANAGEMENT_PORT"];
  EXPECT_FALSE(management_port.empty());
  EXPECT_TRUE(std::all_of(management_port.begin(), management_port.end(), ::isdigit))
      << management_port;
  EXPECT_EQ(env["QUILLOP_MANAGEMENT_TOKEN"].size(), 64u);
  // Linux separates the arguments in /proc/<pid>/cmdline with NUL bytes, so they are split there
  // and not at spaces.
  auto args = split_nul(read_proc(pid, "cmdline"));
  auto at = std::find(args.begin(), args.end(), "--session-id");
  // Fatal, because at[1], the argument after the flag, may not be read from the end iterator.
  ASSERT_NE(at, args.end());
  EXPECT_EQ(at[1], "s-1");

  // A second connection just for events. It has to be registered before the last release, or the
  // terminal event could pass before anyone listens.
  auto listener = BridgeClient::connect(home.path);
  ASSERT_TRUE(listener);
  ASSERT_EQ(listener->call("cmd_get_platform")["ok"], true);  // registered for events from here on

  // t2 still owns the session, so this release gives false and the process lives on.
  auto kept = release("s-1", "tab", "t1");
  ASSERT_EQ(kept["ok"], true) << json::serialize(kept);
  EXPECT_EQ(kept["result"], false);
  EXPECT_TRUE(alive(pid));
  // The last owner leaves, so the sidecar is stopped and the result turns true.
  auto stopped = release("s-1", "tab", "t2");
  ASSERT_EQ(stopped["ok"], true) << json::serialize(stopped);
  EXPECT_EQ(stopped["result"], true);
  auto terminal = listener->wait_for_event("session:sidecar-terminal");
  ASSERT_TRUE(terminal) << app->errors();
  EXPECT_EQ(terminal->at("payload").at("sessionId"), "s-1");
  EXPECT_EQ(terminal->at("payload").at("generation"), generation["result"]);
  // Polled, because the process may take a moment to disappear after the event.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  auto has = (*client)->call("cmd_has_session_sidecar", json::object{{"sessionId", "s-1"}});
  EXPECT_EQ(has["result"], false);
}

// The pending id is still handed over in the environment; it is only the command line that leaves
// it out.
TEST_F(SessionApp, a_pending_session_starts_without_a_session_id_argument) {
  auto answer = ensure("pending-42", "tab", "t1");
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer) << app->errors();
  int pid = sidecar_pid_on(port_of(answer), home.path);
  ASSERT_GT(pid, 0);
  auto args = split_nul(read_proc(pid, "cmdline"));
  EXPECT_EQ(std::find(args.begin(), args.end(), "--session-id"), args.end());
  EXPECT_EQ(environment_of(pid)["QUILLOP_SIDECAR_ID"], "pending-42");
  // The owner type is refused even though a sidecar for this session is already running.
  auto bad = ensure("pending-42", "window", "w1");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "Invalid owner type: window");
}

TEST_F(SessionApp, a_killed_sidecar_is_restarted_with_every_owner) {
  auto tab = ensure("s-2", "tab", "t1");
  ASSERT_EQ(tab["ok"], true) << json::serialize(tab) << app->errors();
  // A second owner of another type on the same session, so that the restart has two owners to
  // carry over.
  auto task = ensure("s-2", "task", "k1");
  ASSERT_EQ(task["ok"], true) << json::serialize(task);
  uint16_t port = port_of(tab);
  int pid = sidecar_pid_on(port, home.path);
  // Stricter than the checks elsewhere because the pid goes to kill(): 0 and -1 would signal a
  // whole group of processes or nearly all of them, and 1 is the init process.
  ASSERT_GT(pid, 1);

  // Connected and registered before the kill, so that the restart event cannot come too early to
  // be seen.
  auto listener = BridgeClient::connect(home.path);
  ASSERT_TRUE(listener);
  ASSERT_EQ(listener->call("cmd_get_platform")["ok"], true);
  // SIGKILL cannot be caught, so the sidecar ends without any word to the application, which has
  // to notice the loss by itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto restarted = listener->wait_for_event("session-sidecar:restarted");
  ASSERT_TRUE(restarted) << app->errors();
  EXPECT_EQ(restarted->at("payload").at("sessionId"), "s-2");
  // The port is taken from the event, since the new sidecar need not listen on the old one. The
  // test does not compare the two.
  auto new_port = static_cast<uint16_t>(restarted->at("payload").at("port").as_int64());
  int new_pid = sidecar_pid_on(new_port, home.path);
  ASSERT_GT(new_pid, 0);
  // A different pid shows that a new process answers, not the one that was killed.
  EXPECT_NE(new_pid, pid);

  // Both owners came along: releasing the tab leaves the task's sidecar running.
  auto released = release("s-2", "tab", "t1");
  ASSERT_EQ(released["ok"], true) << json::serialize(released);
  // False because the task k1 still owns the session; had the restart lost that owner, this
  // release would have been the last.
  EXPECT_EQ(released["result"], false);
  auto persistent =
      (*client)->call("cmd_session_has_persistent_owners", json::object{{"sessionId", "s-2"}});
  // The tab is gone by now, so this true comes from the task: a task counts as a persistent owner.
  EXPECT_EQ(persistent["result"], true) << json::serialize(persistent);
  auto port_now = (*client)->call("cmd_get_session_port", json::object{{"sessionId", "s-2"}});
  // The lookup by session must follow the restart and give the port from the event.
  EXPECT_EQ(port_now["result"], new_port);

  // The sidecar still has an owner here, so stopping the application has to end it without a
  // release.
  EXPECT_EQ(app->stop(), 0);
  EXPECT_TRUE(eventually([&] { return our_processes(home.path).empty(); }))
      << "a sidecar outlived the app";
}

TEST_F(SessionApp, every_session_command_is_registered_and_refuses_missing_arguments) {
  // Those that take no argument answer; the rest refuse the empty call with the decoder's text.
  std::vector<std::string> const with_arguments = {"cmd_ensure_session_sidecar",
                                                   "cmd_release_session_sidecar",
                                                   "cmd_release_tab_session",
                                                   "cmd_upgrade_session_id",
                                                   "cmd_delete_session_if_unowned",
                                                   "cmd_session_has_persistent_owners",
                                                   "cmd_has_session_sidecar",
                                                   "cmd_get_session_port",
                                                   "cmd_get_session_generation",
                                                   "cmd_activate_session",
                                                   "cmd_update_session_tab",
                                                   "cmd_deactivate_session",
                                                   "cmd_get_session_activation",
                                                   "cmd_can_restore_session",
                                                   "cmd_start_background_completion",
                                                   "cmd_cancel_background_completion",
                                                   "cmd_inbox_deliver"};
  for (auto const& command : with_arguments) {
    auto answer = (*client)->call(command);
    EXPECT_EQ(answer["ok"], false) << command;
    // The text matters more than the failure itself: a missing key is reported by the command's
    // own decoder, so the command must be registered under this name.
    EXPECT_NE(std::string(answer["error"].as_string()).find("missing required key"),
              std::string::npos)
        << command << ": " << json::serialize(answer);
  }
  auto background = (*client)->call("cmd_get_background_sessions");
  // Nothing has been started in this test, so both lists are present but empty.
  EXPECT_EQ(json::serialize(background["result"]), "[]");
  auto metadata = (*client)->call("cmd_list_session_metadata");
  EXPECT_EQ(json::serialize(metadata["result"]), "[]") << json::serialize(metadata);
  auto runtimes = (*client)->call("cmd_detect_runtimes");
  ASSERT_EQ(runtimes["ok"], true) << json::serialize(runtimes);
  EXPECT_EQ(runtimes["result"].at("builtin").at("installed"), true);
}

TEST_F(SessionApp, a_message_reaches_a_live_session_and_the_activation_reads_back) {
  auto target = ensure("s-3", "tab", "t1");
  ASSERT_EQ(target["ok"], true) << json::serialize(target) << app->errors();
  auto message = json::object{{"messageId", "m-1"},
                              {"fromSessionId", "s-9"},
                              {"toSessionId", "s-3"},
                              {"text", "hello"},
                              {"replyBack", false}};
  // The message is copied into the arguments, so the change of receiver below affects the second
  // delivery alone.
  auto delivered = (*client)->call("cmd_inbox_deliver", json::object{{"message", message}});
  ASSERT_EQ(delivered["ok"], true) << json::serialize(delivered);
  // Serialized text is compared, which fixes the order of the keys as well as their values.
  EXPECT_EQ(json::serialize(delivered["result"]), R"({"status":"delivered","message_id":"m-1"})");
  message["toSessionId"] = "nobody";
  auto missing = (*client)->call("cmd_inbox_deliver", json::object{{"message", message}});
  // An unknown receiver is told by a status in the result, and no message_id comes with it.
  EXPECT_EQ(json::serialize(missing["result"]), R"({"status":"session_not_found"})");

  auto activated =
      (*client)->call("cmd_activate_session", json::object{{"sessionId", "s-3"},
                                                           {"tabId", "t1"},
                                                           {"taskId", nullptr},
                                                           {"port", port_of(target)},
                                                           {"workspacePath", workspace.string()},
                                                           {"isCronTask", false}});
  ASSERT_EQ(activated["ok"], true) << json::serialize(activated);
  // The arguments went in with camelCase keys and come back in snake_case.
  auto activation =
      (*client)->call("cmd_get_session_activation", json::object{{"sessionId", "s-3"}});
  // Again a comparison of text: the keys must come in this order, and task_id must be present as
  // null, not left out.
  EXPECT_EQ(json::serialize(activation["result"]),
            json::serialize(json::object{{"session_id", "s-3"},
                                         {"tab_id", "t1"},
                                         {"task_id", nullptr},
                                         {"port", port_of(target)},
                                         {"workspace_path", workspace.string()},
                                         {"is_cron_task", false}}));
}

}  // namespace
}  // namespace quillop::integration
