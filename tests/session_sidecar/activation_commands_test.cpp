// The session activation commands through their bodies: one tab per activation, wholesale
// replacement, the cron flag and the exact JSON form.
#include "session_sidecar/activation.hpp"

#include "session_sidecar/session_commands_support.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace quillop::session_sidecar::activation {
namespace {

using test_support::LogCapture;

// Runs the commands through the harness with JSON arguments and compares their serialized answers,
// so the key names and the order of the keys are part of what is tested. The log capture is
// declared before the harness and therefore outlives it.
class ActivationCommands : public ::testing::Test {
 protected:
  // A failed call comes back as text with an "error: " prefix, so a mismatch prints the reason. A
  // session without an activation gives "null".
  std::string activation_of(std::string const& id) {
    auto result = harness.call(cmd_get_session_activation, {{"sessionId", id}});
    return result ? boost::json::serialize(*result) : "error: " + result.error();
  }
  // A failed ASSERT leaves only this helper, not the test that called it. The checks that follow
  // in the test then show the activation that is missing.
  void activate(boost::json::object args) {
    auto result = harness.call(cmd_activate_session, std::move(args));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
  }
  LogCapture log;
  // The tests here start no sidecar, so the host's directory does not have to exist.
  testing::SessionHarness harness{std::make_shared<test_support::TestHost>("/nonexistent")};
};

TEST_F(ActivationCommands, a_tab_claimed_by_another_session_leaves_the_first_without_a_tab) {
  activate({{"sessionId", "A"},
            {"tabId", "T"},
            {"taskId", nullptr},
            {"port", 31415},
            {"workspacePath", "/w"},
            {"isCronTask", false}});
  // Takes the same tab as A. The taskId is left out here and sent as null above, and both are
  // stored as a null task_id.
  activate({{"sessionId", "B"},
            {"tabId", "T"},
            {"port", 31416},
            {"workspacePath", "/v"},
            {"isCronTask", false}});
  // A loses only the tab. Its port and workspace stay, so the session remains active.
  EXPECT_EQ(
      activation_of("A"),
      R"({"session_id":"A","tab_id":null,"task_id":null,"port":31415,"workspace_path":"/w","is_cron_task":false})");
  EXPECT_EQ(
      activation_of("B"),
      R"({"session_id":"B","tab_id":"T","task_id":null,"port":31416,"workspace_path":"/v","is_cron_task":false})");
  EXPECT_TRUE(log.contains(
      "[sidecar] Clearing stale tab_id \"T\" from session A (now claimed by session B)"));
  EXPECT_TRUE(log.contains(
      "[sidecar] Activating session B on port 31416, tab: Some(\"T\"), task: None, cron: false"));
  EXPECT_EQ(activation_of("nobody"), "null");
}

TEST_F(ActivationCommands, activating_again_replaces_the_whole_record) {
  activate({{"sessionId", "S"},
            {"tabId", "T"},
            {"taskId", "k"},
            {"port", 1},
            {"workspacePath", "/w"},
            {"isCronTask", true}});
  // Nothing is merged with the earlier record: the null tab and task wipe out "T" and "k", and the
  // cron flag goes back to false.
  activate({{"sessionId", "S"},
            {"tabId", nullptr},
            {"taskId", nullptr},
            {"port", 2},
            {"workspacePath", "/x"},
            {"isCronTask", false}});
  EXPECT_EQ(
      activation_of("S"),
      R"({"session_id":"S","tab_id":null,"task_id":null,"port":2,"workspace_path":"/x","is_cron_task":false})");
}

TEST_F(ActivationCommands, moving_tabs_follows_the_cron_rules_and_never_creates_an_activation) {
  // The cron session starts without a tab, which is why the log further down shows the move as
  // None to Some.
  activate({{"sessionId", "cron"},
            {"taskId", "k"},
            {"port", 3},
            {"workspacePath", "/w"},
            {"isCronTask", true}});
  activate({{"sessionId", "other"},
            {"tabId", "T"},
            {"port", 4},
            {"workspacePath", "/w"},
            {"isCronTask", false}});

  // The session has no activation, so the call succeeds without creating one. It still takes tab T
  // away from the session that holds it.
  auto moved = harness.call(cmd_update_session_tab, {{"sessionId", "ghost"}, {"tabId", "T"}});
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->is_null());
  EXPECT_EQ(activation_of("ghost"), "null");
  EXPECT_TRUE(log.contains("Clearing stale tab_id \"T\" from session other"))
      << "the tab is taken even for a session without an activation";

  // Setting the tab to null leaves the cron flag as it was.
  ASSERT_TRUE(harness.call(cmd_update_session_tab, {{"sessionId", "cron"}, {"tabId", nullptr}}));
  EXPECT_EQ(
      activation_of("cron"),
      R"({"session_id":"cron","tab_id":null,"task_id":"k","port":3,"workspace_path":"/w","is_cron_task":true})");
  // Giving the session a real tab turns the cron flag off, but the task id "k" is kept.
  ASSERT_TRUE(harness.call(cmd_update_session_tab, {{"sessionId", "cron"}, {"tabId", "U"}}));
  EXPECT_EQ(
      activation_of("cron"),
      R"({"session_id":"cron","tab_id":"U","task_id":"k","port":3,"workspace_path":"/w","is_cron_task":false})");
  EXPECT_TRUE(log.contains("[sidecar] Updating session cron tab: None -> Some(\"U\")"));
}

TEST_F(ActivationCommands, deactivating_logs_even_without_an_activation) {
  activate({{"sessionId", "S"}, {"port", 1}, {"workspacePath", "/w"}, {"isCronTask", false}});
  // The second id was never activated. The command treats both alike: null as the answer and a
  // line in the log.
  for (char const* id : {"S", "never-active"}) {
    auto result = harness.call(cmd_deactivate_session, {{"sessionId", id}});
    ASSERT_TRUE(result) << id;
    EXPECT_TRUE(result->is_null());
    EXPECT_TRUE(log.contains(std::string("[sidecar] Deactivating session ") + id));
  }
  EXPECT_EQ(activation_of("S"), "null");
}

TEST_F(ActivationCommands, wrongly_typed_arguments_are_refused_and_change_nothing) {
  // In turn: a port above 65535, the highest a 16-bit port can be, a negative port, a number as
  // the tab id, and a missing isCronTask. The tab and task may be left out, but the cron flag may
  // not.
  boost::json::object const bad[] = {
      {{"sessionId", "S"}, {"port", 70000}, {"workspacePath", "/w"}, {"isCronTask", false}},
      {{"sessionId", "S"}, {"port", -1}, {"workspacePath", "/w"}, {"isCronTask", false}},
      {{"sessionId", "S"},
       {"tabId", 5},
       {"port", 1},
       {"workspacePath", "/w"},
       {"isCronTask", false}},
      {{"sessionId", "S"}, {"port", 1}, {"workspacePath", "/w"}},
  };
  for (auto const& args : bad) {
    auto result = harness.call(cmd_activate_session, args, "cmd_activate_session");
    EXPECT_FALSE(result) << boost::json::serialize(args);
    // EXPECT_FALSE does not stop the test, and error() may be read only when the call has failed.
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("invalid args `")) << result.error();
    }
  }
  // All four calls named the same session, so a refused call that had stored even part of its
  // arguments would show here.
  EXPECT_EQ(activation_of("S"), "null");
}

}  // namespace
}  // namespace quillop::session_sidecar::activation
