/*
 * Follows a finished turn's record from event text to desktop toast. The first tests parse records
 * and judge whether a turn may have a generic notification, with no application involved. The rest
 * submit records to an installed notifier and look at the toasts, badge events, click events and
 * log lines that come out. A turn is claimed by its session and turn id once it passes the
 * eligibility check, and that claim is the state later submits run into. Every record starts from
 * terminal(), which describes an eligible turn of session s1.
 */
#include "notification/session_completion.hpp"

#include "notification/completion.hpp"
#include "notification/desktop_notification.hpp"
#include "notification_fixture.hpp"
#include "support/log_capture.hpp"

namespace quillop::notification {
namespace {

using test_support::LogCapture;
namespace json = boost::json;

// Changes replace whole top-level values and are not merged into nested objects, so a case that
// alters the origin has to give both kind and surface. Unknown keys are added. A key cannot be
// removed this way, which is why some tests erase it afterwards.
json::object terminal(json::object changes = {}) {
  json::object record{{"sessionId", "s1"},
                      {"workspacePath", "/work/a"},
                      {"turnId", "u1"},
                      {"turnOwner", nullptr},
                      {"origin", json::object{{"kind", "user"}, {"surface", "chat"}}},
                      {"status", "complete"}};
  for (auto const& [key, value] : changes) record[key] = value;
  return record;
}

TEST(SessionCompletionRecord, is_read_from_both_event_forms_or_not_at_all) {
  auto const inner = json::serialize(terminal());
  // The record is accepted inside a payload object or directly at the top level; both texts carry
  // the same serialized record, so only the wrapping differs.
  for (auto const& data : {R"({"payload":{"completionTerminal":)" + inner + "}}", R"({"completionTerminal":)" + inner + "}"}) {
    auto found = completion_terminal_from_sse_data(data);
    ASSERT_TRUE(found) << data;
    auto record = read_session_completion(*found);
    ASSERT_TRUE(record) << data;
    EXPECT_EQ(record->session_id, "s1");
    EXPECT_FALSE(record->turn_owner);
  }
  struct Case {
    char const* name;
    json::value record;
    bool reads;
  };
  json::object without_origin = terminal();
  without_origin.erase("origin");
  json::object without_owner = terminal();
  without_owner.erase("turnOwner");
  // The owner may be null or absent, but once present it needs an id. The origin is required. A
  // status may be a known word or an object keyed by one, as in {stopped: null}.
  Case const cases[] = {
      {"no origin", without_origin, false},
      {"no owner at all", without_owner, true},
      {"an unknown status", terminal({{"status", "done"}}), false},
      {"the status as {stopped: null}", terminal({{"status", json::object{{"stopped", nullptr}}}}), true},
      {"an owner without an id", terminal({{"turnOwner", json::object{{"kind", "task"}}}}), false},
      {"a numeric turn id", terminal({{"turnId", 5}}), false},
      {"unknown keys", terminal({{"extra", json::array{1}}}), true},
  };
  for (auto const& c : cases) {
    json::object holder{{"completionTerminal", c.record}};
    auto found = completion_terminal_from_sse_data(json::serialize(holder));
    // Either stage may refuse the record. The short circuit keeps an empty extraction result from
    // being dereferenced.
    bool const reads = found && read_session_completion(*found);
    EXPECT_EQ(reads, c.reads) << c.name;
  }
}

TEST(SessionCompletionEligibility, leaves_tasks_goals_and_automations_to_their_own_notifications) {
  struct Case {
    char const* name;
    json::object changes;
    bool eligible;
  };
  // One match is enough to exclude a turn: its owner kind, its origin kind or its surface. The
  // match is case-sensitive, so task is excluded while Task passes, and values outside the lists,
  // such as remote and web, stay eligible.
  Case const cases[] = {
      {"a user's chat turn", {}, true},
      {"owner task", {{"turnOwner", json::object{{"kind", "task"}, {"id", "t"}}}}, false},
      {"owner Task", {{"turnOwner", json::object{{"kind", "Task"}, {"id", "t"}}}}, true},
      {"owner goal", {{"turnOwner", json::object{{"kind", "goal"}, {"id", "g"}}}}, false},
      {"origin automation", {{"origin", json::object{{"kind", "automation"}, {"surface", "chat"}}}}, false},
      {"origin agent-channel", {{"origin", json::object{{"kind", "agent-channel"}, {"surface", "x"}}}}, false},
      {"surface cron", {{"origin", json::object{{"kind", "user"}, {"surface", "cron"}}}}, false},
      {"surface channel_heartbeat", {{"origin", json::object{{"kind", "x"}, {"surface", "channel_heartbeat"}}}}, false},
      {"both outside the lists", {{"origin", json::object{{"kind", "remote"}, {"surface", "web"}}}}, true},
  };
  for (auto const& c : cases) {
    auto record = read_session_completion(terminal(c.changes));
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(is_generic_session_completion_eligible(*record), c.eligible) << c.name;
  }
}

// Fixes the language to English so that toast texts can be compared, and turns the badge on so
// that increments are sent. The window is kept as a member because the focus test changes its
// state.
class SessionCompletionToast : public testing::NotificationFixture {
 protected:
  SessionCompletionToast() {
    testing::write_config(R"({"uiLanguage":"en-US","notificationBadge":true})");
    app().manage(std::make_shared<CompletionSeam>());
    install_session_completion_notifier(app());
    framework::WindowAttributes main;
    main.label = "main";
    window_ = *app().create_window(std::move(main));
  }
  void submit(json::object record) { submit_session_completion(app(), record); }
  std::shared_ptr<framework::Window> window_;
};

TEST_F(SessionCompletionToast, one_turn_gives_one_toast_with_its_target_and_increment) {
  LogCapture log;
  submit(terminal());
  // Same session and turn as the line before, so the claim made by the first submit turns this one
  // into a debug line only.
  submit(terminal());  // the poller's copy of the same turn
  ASSERT_EQ(shown().size(), 1U);
  EXPECT_EQ(shown()[0].as_object().at("what"), "Quillop - Task Complete");
  EXPECT_EQ(log.count(log::LogLevel::debug, "[Notification] Duplicate session completion ignored: session=s1 turn=u1"), 1U);
  auto increments = events_named("notification:badge-increment");
  ASSERT_EQ(increments.size(), 1U);
  // The badge id joins the source, session and turn: session-completion, s1 and u1 give
  // session-completion:s1:u1. Target keys are in snake case here, while the click event below uses
  // camel case for the same two values.
  EXPECT_EQ(increments[0], json::parse(R"({"id":"session-completion:s1:u1","source":"session-completion",)"
                                       R"("createdAt":1700000000000,"target":{"type":"session","session_id":"s1",)"
                                       R"("workspace_path":"/work/a"}})"));
  // True means a click target was waiting. Activating the window from outside consumes the toast's
  // target and emits it as the click event.
  EXPECT_TRUE(on_window_activated_externally(app()));
  EXPECT_EQ(events_named("notification:click"),
            (std::vector<json::value>{json::object{{"sessionId", "s1"}, {"workspacePath", "/work/a"}}}));
}

// The turn ids differ so that the second submit is not dropped as a duplicate. Rewriting the
// configuration between the two shows that the language is looked up for each toast, not once at
// installation.
TEST_F(SessionCompletionToast, words_each_status_in_the_interface_language) {
  submit(terminal({{"turnId", "a"}, {"status", "stopped"}}));
  testing::write_config(R"({"uiLanguage":"zh-CN"})");
  submit(terminal({{"turnId", "b"}, {"status", "error"}}));
  ASSERT_EQ(shown().size(), 2U);
  EXPECT_EQ(shown()[0].as_object().at("what"), "Quillop - Task Stopped");
  EXPECT_EQ(shown()[0].as_object().at("detail"), "Task has been stopped. Review the current progress.");
  EXPECT_EQ(shown()[1].as_object().at("what"), "Quillop - 任务失败");
}

// The claim comes before the focus check. A suppressed turn is therefore used up, and a second
// copy arriving after the focus is lost must not raise a late toast.
TEST_F(SessionCompletionToast, a_focused_main_window_suppresses_the_turn_for_good) {
  ASSERT_TRUE(window_->show());
  window_->mirror_focus(true);
  LogCapture log;
  submit(terminal());
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(log.count(log::LogLevel::debug,
                      "[Notification] Session completion toast suppressed while main window is focused: session=s1 turn=u1"),
            1U);
  window_->mirror_focus(false);
  submit(terminal());
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(events_named("notification:badge-increment").empty());
}

// Eligibility is checked before the claim, the reverse of the focus case: a turn left to another
// notifier must not be marked as handled here.
TEST_F(SessionCompletionToast, an_ineligible_turn_is_logged_and_left_unclaimed) {
  LogCapture log;
  submit(terminal({{"turnOwner", json::object{{"kind", "task"}, {"id", "t9"}}}}));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(log.count(log::LogLevel::debug,
                      R"([Notification] Generic session completion suppressed by owner/origin: session=s1 turn=u1 )"
                      R"(owner=Some(SessionCompletionTurnOwner { kind: "task", id: "t9" }) )"
                      R"(origin=SessionCompletionOrigin { kind: "user", surface: "chat" })"),
            1U);
  // The claim succeeds only if nobody has made it yet, so true proves that the submit above left
  // s1 and u1 free.
  EXPECT_TRUE(service_->claim_session_completion("s1", "u1"));
}

TEST_F(SessionCompletionToast, an_empty_session_gets_a_toast_without_a_target) {
  // Without a session there is nothing to open, so no click is queued, yet the toast and the badge
  // increment still go out. The blank workspace path reaches the badge target untrimmed.
  submit(terminal({{"sessionId", ""}, {"workspacePath", "  "}}));
  ASSERT_EQ(shown().size(), 1U);
  EXPECT_FALSE(service_->take_pending_click());
  auto increments = events_named("notification:badge-increment");
  ASSERT_EQ(increments.size(), 1U);
  EXPECT_EQ(increments[0].at("id"), "session-completion::u1");
  EXPECT_EQ(increments[0].at("target").at("workspace_path"), "  ");
}

// An unreadable record is dropped before any notification step, so not even a suppression line is
// logged.
TEST_F(SessionCompletionToast, a_record_that_does_not_read_shows_nothing) {
  LogCapture log;
  json::object broken = terminal();
  broken.erase("origin");
  submit(broken);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(log.count("[Notification]"), 0U);
}

}  // namespace
}  // namespace quillop::notification
