/*
 * Drives the notification and badge commands through a headless application and looks at what
 * comes out: toasts, events, log lines, the window label, the launcher count and the tray. Showing
 * a notification reads the preferences first, then emits the badge increment, then shows the
 * toast, and keeps its target as a pending click if that worked. Consuming the click takes that
 * target once and emits it as "notification:click". The badge tests need a tray, and most of them
 * a window labelled "main", created beforehand.
 */
#include "notification/badge.hpp"
#include "notification/desktop_notification.hpp"
#include "notification_fixture.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>

namespace quillop::notification {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
namespace json = boost::json;

class ShowNotification : public testing::NotificationFixture {};

TEST_F(ShowNotification, the_interfaces_toast_with_a_tab_is_clicked_once) {
  LogCapture log;
  ASSERT_EQ(call("cmd_show_notification", json::object{{"title", "Done"}, {"body", "All good"}, {"tabId", "t1"}}),
            framework::CommandResult(nullptr));
  // The fixture starts without a settings file, so the defaults hold and the toast has a sound.
  EXPECT_EQ(shown(), (json::array{json::object{{"what", "Done"}, {"detail", "All good"}, {"sound", "default"}}}));
  EXPECT_EQ(log.count(log::LogLevel::info,
                      R"([Notification] cmd_show_notification title='Done' tab_id=Some("t1") session_id=None workspace_path=None)"),
            1U);
  EXPECT_EQ(log.count(log::LogLevel::info, R"(silent=false)"), 1U);
  EXPECT_EQ(call("cmd_consume_notification_click"), framework::CommandResult(true));
  EXPECT_EQ(events_named("notification:click"), (std::vector<json::value>{json::object{{"tabId", "t1"}}}));
  // The first consume emptied the pending click, so this one answers false and adds no event; the
  // count of one below confirms it.
  EXPECT_EQ(call("cmd_consume_notification_click"), framework::CommandResult(false));
  EXPECT_EQ(log.count(log::LogLevel::info, "[Notification] cmd_consume_notification_click consumed=false"), 1U);
  EXPECT_EQ(events_named("notification:click").size(), 1U);
}

// Ids are trimmed before a target is made from them. " s1 " goes out as "s1", and the event leaves
// out the tabId key instead of sending null.
TEST_F(ShowNotification, targets_are_cleaned_before_they_queue) {
  // A tab of two spaces and nothing else: shown, with nothing to click.
  ASSERT_TRUE(call("cmd_show_notification", json::object{{"title", "a"}, {"tabId", "  "}}));
  EXPECT_EQ(shown().size(), 1U);
  EXPECT_EQ(call("cmd_consume_notification_click"), framework::CommandResult(false));
  // A session in a workspace queues a target without a tab id.
  ASSERT_TRUE(call("cmd_show_notification",
                   json::object{{"title", "b"}, {"sessionId", " s1 "}, {"workspacePath", "/w"}}));
  EXPECT_EQ(call("cmd_consume_notification_click"), framework::CommandResult(true));
  EXPECT_EQ(events_named("notification:click"),
            (std::vector<json::value>{json::object{{"sessionId", "s1"}, {"workspacePath", "/w"}}}));
}

// The error has to name the missing field, and the call must fail before a toast appears.
TEST_F(ShowNotification, refuses_a_call_without_a_title) {
  auto answer = call("cmd_show_notification", json::object{{"body", "x"}});
  ASSERT_FALSE(answer);
  EXPECT_NE(test_support::error_text(answer).find("title"), std::string::npos);
  EXPECT_TRUE(shown().empty());
}

// A suppressed notification stops before anything else happens: the "os off" case has the badge
// switched on and still emits no increment and queues no click. cronNotifications counts only when
// osNotifications is absent, and a text such as "false" is not a boolean, so the default of true
// applies.
TEST_F(ShowNotification, obeys_the_preferences) {
  struct Case {
    char const* name;
    std::string config;
    bool shown;
    // Unset for the suppressed cases, which leave the loop body before this value is read.
    std::optional<bool> silent;
    bool badge;
  };
  Case const cases[] = {
      {"os off", R"({"osNotifications":false,"notificationBadge":true})", false, {}, false},
      {"cron off, os absent", R"({"cronNotifications":false})", false, {}, false},
      {"os on, cron off", R"({"osNotifications":true,"cronNotifications":false})", true, false, false},
      {"os as a text", R"({"osNotifications":"false"})", true, false, false},
      {"sound off", R"({"notificationSound":false})", true, true, false},
      {"badge on", R"({"notificationBadge":true})", true, false, true},
  };
  for (auto const& c : cases) {
    testing::write_config(c.config);
    // Toasts and events pile up over the loop, so each case compares with the counts from just
    // before it. The log capture is made anew per case, which is why it can expect exactly one
    // line.
    auto const before = shown().size();
    auto const increments = events_named("notification:badge-increment").size();
    LogCapture log;
    show_with_navigation_target_inner(app(), c.name, "body", NotificationNavigation::make("t", {}, {}),
                                      NotificationBadgeIncrement{.id = "i", .source = "task", .created_at = 1,
                                                                 .target = NotificationBadgeTarget::task("x")});
    EXPECT_EQ(shown().size(), before + (c.shown ? 1 : 0)) << c.name;
    EXPECT_EQ(events_named("notification:badge-increment").size(), increments + (c.badge ? 1 : 0)) << c.name;
    if (!c.shown) {
      EXPECT_EQ(log.count(log::LogLevel::debug, "[Notification] Suppressed by user preference (osNotifications=false)"), 1U)
          << c.name;
      EXPECT_FALSE(service_->take_pending_click()) << c.name;
      continue;
    }
    EXPECT_EQ(log.count(log::LogLevel::info, fmt::format("silent={}", *c.silent)), 1U) << c.name;
    EXPECT_EQ(shown().back().as_object().at("sound"), *c.silent ? json::value(nullptr) : json::value("default")) << c.name;
    // Taking the click also clears it for the next case. The clock stands still here, so a target
    // left over would be fresh and make the next one ambiguous.
    EXPECT_TRUE(service_->take_pending_click()) << c.name;
  }
}

TEST_F(ShowNotification, sends_the_badge_increment_before_the_toast_and_queues_nothing_after_a_failure) {
  testing::write_config(R"({"notificationBadge":true})");
  std::vector<std::string> order;
  app().events().add_sink([&](framework::EmittedEvent const& event) {
    if (event.name == "notification:badge-increment") order.push_back("badge");
  });
  // Stands in for a notification server that refuses: the failure is reported through the callback
  // before the sink returns, so the warning can be checked right after the call.
  notifications_->set_sink([&](framework::NotificationRequest, framework::NotificationDone done) {
    order.push_back("toast");
    done(std::unexpected(std::string("no server")));
  });
  LogCapture log;
  show_with_navigation_target_inner(app(), "t", "b", NotificationNavigation::make("t1", {}, {}),
                                    NotificationBadgeIncrement{.id = "i", .source = "s", .created_at = 2,
                                                               .target = NotificationBadgeTarget::session("s", "/w")});
  EXPECT_EQ(order, (std::vector<std::string>{"badge", "toast"}));
  EXPECT_EQ(log.count(log::LogLevel::warn, "[Notification] plugin-notification show failed: no server"), 1U);
  // False because no target was queued: a toast that never appeared cannot have been clicked.
  EXPECT_FALSE(on_window_activated_externally(app()));
  // The increment writes createdAt in camel case, but the keys inside its target are session_id
  // and workspace_path in snake case.
  EXPECT_EQ(events_named("notification:badge-increment"),
            (std::vector<json::value>{json::parse(
                R"({"id":"i","source":"s","createdAt":2,"target":{"type":"session","session_id":"s","workspace_path":"/w"}})")}));
}

TEST_F(ShowNotification, an_activation_after_the_expiry_opens_nothing) {
  ASSERT_TRUE(call("cmd_show_notification", json::object{{"title", "a"}, {"tabId", "t1"}}));
  // One second past the thirty for which a click target stays fresh.
  clock_.advance(31s);
  EXPECT_EQ(call("cmd_consume_notification_click"), framework::CommandResult(false));
  EXPECT_TRUE(events_named("notification:click").empty());
}

class NotificationBadge : public testing::NotificationFixture {
 protected:
  void SetUp() override {
    framework::WindowAttributes main;
    main.label = "main";
    ASSERT_TRUE(app().create_window(std::move(main)));
    framework::TrayAttributes tray;
    tray.icon_png = {1, 2, 3};
    // Starts as false so that the later check for true shows that setting the badge turned it on.
    tray.icon_is_template = false;
    ASSERT_TRUE(app().create_tray(std::move(tray)));
  }
  // Needs the window made in SetUp, since the lookup result is used without a check.
  std::optional<std::string> window_label() const { return app().window("main")->state().badge_label; }
};

// From 100 up to the largest 32-bit value the label stays "99+", and zero gives no label instead
// of "0".
TEST(BadgeLabel, counts_up_to_ninety_nine) {
  std::pair<std::uint32_t, std::optional<std::string>> const cases[] = {
      {0, std::nullopt}, {1, "1"}, {7, "7"}, {42, "42"}, {99, "99"}, {100, "99+"}, {4294967295U, "99+"}};
  for (auto const& [count, label] : cases) EXPECT_EQ(badge_label(count), label) << count;
}

// Zero and a disabled badge both clear all three places. The cases put a clear after a set, 7 then
// 0 and 99 then disabled, so there is something to remove. Only the text is capped: for 100 the
// label and the tray title read "99+" while the launcher gets the full 100.
TEST_F(NotificationBadge, sets_the_window_label_the_launcher_count_and_the_tray) {
  struct Case {
    json::value count;
    bool enabled;
    std::optional<std::string> label;
    std::optional<std::uint32_t> launcher;
  };
  Case const cases[] = {
      {7, true, "7", 7},
      {0, true, std::nullopt, std::nullopt},
      {99, true, "99", 99},
      {7, false, std::nullopt, std::nullopt},
      {100, true, "99+", 100},
      {4294967295U, true, "99+", 4294967295U},
  };
  // Creating the tray in SetUp is not counted, so the first call must bring the number to 1. Calls
  // that clear the badge count as well.
  int applications = 0;
  for (auto const& c : cases) {
    ASSERT_EQ(call("cmd_set_notification_badge", json::object{{"count", c.count}, {"enabled", c.enabled}}),
              framework::CommandResult(nullptr));
    EXPECT_EQ(window_label(), c.label) << c.count;
    EXPECT_EQ(app().tray_title(), c.label.value_or("")) << c.count;
    EXPECT_EQ(badge_->count(), c.launcher) << c.count;
    auto tray = app().tray_record();
    EXPECT_EQ(tray->icon_applications, ++applications) << "every call sets the icon again";
    EXPECT_TRUE(tray->attributes.icon_is_template);
  }
}

TEST_F(NotificationBadge, refuses_a_negative_or_missing_count_and_changes_nothing) {
  // A badge of 7 is set first, so that a refused call which cleared or altered it would show. Both
  // arguments are required, and 1.5 is refused instead of being rounded.
  ASSERT_TRUE(call("cmd_set_notification_badge", json::object{{"count", 7}, {"enabled", true}}));
  for (auto const& args : {json::object{{"count", -1}, {"enabled", true}}, json::object{{"count", 1.5}, {"enabled", true}},
                           json::object{{"enabled", true}}, json::object{{"count", 3}}}) {
    EXPECT_FALSE(call("cmd_set_notification_badge", args)) << json::serialize(args);
    EXPECT_EQ(window_label(), "7");
    EXPECT_EQ(app().tray_title(), "7");
  }
}

// Adds no window, unlike the badge fixture above, so "main" does not exist in this test.
class TrayOnly : public testing::NotificationFixture {};

TEST_F(TrayOnly, the_tray_follows_the_count_without_a_main_window) {
  framework::TrayAttributes tray;
  tray.icon_png = {1};
  ASSERT_TRUE(app().create_tray(std::move(tray)));
  LogCapture log;
  set_notification_badge(app(), 3, true);
  EXPECT_EQ(app().tray_title(), "3");
  EXPECT_EQ(badge_->count(), 3U);
  // A missing main window is an ordinary state: the tray and launcher are still updated and no
  // warning is logged.
  EXPECT_EQ(log.count(log::LogLevel::warn, "[NotificationBadge]"), 0U);
}

}  // namespace
}  // namespace quillop::notification
