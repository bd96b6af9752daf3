/*
 * Exercises desktop notifications sent over a private session bus to a fake notification server.
 * Each show is made on a context thread, goes to the server as a call, and comes back as an
 * outcome that holds either the server's id or an error text. Clicks and closings return as
 * signals and end in callbacks that the fixture records. Time comes from a manual clock, so the
 * answer limit is tested without waiting for it. The escaping of markup is tested by itself at the
 * end.
 */
#include "framework/gtk/notifications_dbus.hpp"

#include "gtk/fake_desktop_bus.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace quillop::framework::gtk {
namespace {

using namespace std::chrono_literals;
using test_support::ContextThread;
using test_support::FakeDesktopBus;
using test_support::NotificationServerOptions;
using test_support::NotifyAnswer;
using test_support::PrivateSessionBus;
using test_support::wait_until;

// The callbacks store what they receive under one mutex, and the test thread reads it through
// accessors that return copies. Tests poll those copies, since an outcome or a signal arrives on
// another thread.
class NotificationDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    app_connection_ = bus_.connect();
    ASSERT_NE(app_connection_, nullptr);
    app_.run([this] {
      // The limit of 5 s runs on the manual clock, so it passes only when a test advances it.
      // Posted work runs at once on the thread that posts it, which keeps the callbacks free of a
      // further queue.
      notifications_ = NotificationsDbus::create({
          .connection = app_connection_,
          .context = app_.context(),
          .runtime = &runtime_,
          .clock = &clock_,
          .timings = {.answer_limit = 5s},
          .app_name = "Quillop",
          .post = [](std::function<void()> work) { work(); },
          .on_default_action =
              [this] {
                std::lock_guard lock(mutex_);
                ++activations_;
              },
          .on_closed =
              [this](std::uint32_t id, std::uint32_t reason) {
                std::lock_guard lock(mutex_);
                closed_.emplace_back(id, reason);
              },
      });
    });
  }

  void TearDown() override {
    // The object goes first, on its own thread, while its connection, clock and runtime still
    // exist. The empty run after the close lets the context finish what was queued before it; the
    // runtime stops last.
    app_.run([this] { notifications_.reset(); });
    g_dbus_connection_close_sync(app_connection_, nullptr, nullptr);
    app_.run([] {});
    g_object_unref(app_connection_);
    runtime_.stop();
  }

  void show(std::string title, std::string body,
            DesktopNotification::Sound sound = DesktopNotification::Sound::default_sound) {
    // Hands the request over and returns without waiting for the outcome. The arguments are
    // captured by reference, which relies on run finishing the lambda before it returns.
    app_.run([&] {
      notifications_->show({.title = std::move(title), .body = std::move(body), .sound = sound},
                           [this](NotificationOutcome outcome) {
                             std::lock_guard lock(mutex_);
                             outcomes_.push_back(std::move(outcome));
                           });
    });
  }

  // Shows and waits for the outcome.
  NotificationOutcome show_and_wait(
      std::string title, std::string body,
      DesktopNotification::Sound sound = DesktopNotification::Sound::default_sound) {
    // The count taken beforehand is also the index of the new outcome. If none arrives, the caller
    // gets the error "no outcome" and not an access past the end.
    auto before = outcomes().size();
    show(std::move(title), std::move(body), sound);
    EXPECT_TRUE(wait_until([&] { return outcomes().size() == before + 1; }));
    auto all = outcomes();
    return all.size() > before ? all[before] : std::unexpected(std::string("no outcome"));
  }

  std::vector<NotificationOutcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  int activations() {
    std::lock_guard lock(mutex_);
    return activations_;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The order matters: the fake desktop is built from the bus, and members are destroyed in
  // reverse, so the bus outlives it.
  PrivateSessionBus bus_;
  FakeDesktopBus desktop_{bus_};
  runtime::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1, .name = "notify-t"}};
  runtime::ManualClock clock_;
  ContextThread app_;
  GDBusConnection* app_connection_ = nullptr;
  std::unique_ptr<NotificationsDbus> notifications_;
  std::mutex mutex_;
  std::vector<NotificationOutcome> outcomes_;
  int activations_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> closed_;
};

// Gives the hint as printed text, so strings keep their quotes, as in 'message-new-instant', while
// a boolean reads true. The looked-up value and the printed text are both owned here and released.
std::string hint(test_support::NotifyCall const& call, char const* name) {
  auto* value = g_variant_lookup_value(call.hints.get(), name, nullptr);
  if (!value) return "<absent>";
  auto* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(value);
  return out;
}

TEST_F(NotificationDbus,
       notify_carries_the_title_the_plain_body_the_default_action_and_the_sound_choice) {
  desktop_.start_notification_server();
  struct Case {
    DesktopNotification::Sound sound;
    char const* sound_name;
    char const* suppress;
  } const cases[] = {
      {DesktopNotification::Sound::default_sound, "'message-new-instant'", "<absent>"},
      {DesktopNotification::Sound::silent, "<absent>", "true"},
  };
  for (auto const& c : cases) {
    auto outcome = show_and_wait("Turn finished", "Session <b>x</b> & more", c.sound);
    ASSERT_TRUE(outcome) << outcome.error();
    auto calls = desktop_.notify_calls();
    ASSERT_FALSE(calls.empty());
    auto const& call = calls.back();
    // The outcome must carry the very id the server gave out, because later signals are matched by
    // it.
    EXPECT_EQ(call.id, *outcome);
    EXPECT_EQ(call.sender, g_dbus_connection_get_unique_name(app_connection_));
    EXPECT_EQ(call.app_name, "Quillop");
    // Zero asks for a new notification instead of replacing an earlier one.
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.summary, "Turn finished");
    EXPECT_EQ(call.body, "Session <b>x</b> & more")
        << "a server without body-markup shows the text as it is";
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(call.expire_timeout, -1);
    EXPECT_EQ(hint(call, "sound-name"), c.sound_name);
    EXPECT_EQ(hint(call, "suppress-sound"), c.suppress);
  }
}

TEST_F(NotificationDbus, the_body_is_escaped_only_for_a_server_that_announces_body_markup) {
  struct Case {
    std::vector<std::string> capabilities;
    char const* body;
  } const cases[] = {
      {{"actions", "body"}, R"(1 < 2 & "three" > 'four')"},
      {{"actions", "body", "body-markup"},
       "1 &lt; 2 &amp; &quot;three&quot; &gt; &apos;four&apos;"},
      {{"actions", "body", "body-markup", "sound"},
       "1 &lt; 2 &amp; &quot;three&quot; &gt; &apos;four&apos;"},
      {{"actions", "body"}, R"(1 < 2 & "three" > 'four')"},
  };
  for (auto const& c : cases) {
    // Each case starts a new server with its own capabilities. The last case repeats the first
    // after two servers with markup, so a remembered capability would show as wrongly escaped
    // text.
    desktop_.start_notification_server(
        {.capabilities = c.capabilities, .answer = NotifyAnswer::with_id});
    auto outcome = show_and_wait("Title <i>", R"(1 < 2 & "three" > 'four')");
    ASSERT_TRUE(outcome) << outcome.error();
    auto call = desktop_.notify_calls().back();
    EXPECT_EQ(call.body, c.body);
    EXPECT_EQ(call.summary, "Title <i>") << "the summary is never markup";
    desktop_.stop_notification_server();
  }
  // One query for each of the four servers.
  EXPECT_EQ(desktop_.capability_queries(), 4u) << "a server that changed is asked again";
}

TEST_F(NotificationDbus, the_default_action_of_a_shown_notification_runs_the_activation_callback) {
  desktop_.start_notification_server();
  auto shown = show_and_wait("Done", "body");
  ASSERT_TRUE(shown) << shown.error();
  // Of the four signals sent here only the two default actions with the right id may count.
  desktop_.invoke_action(*shown + 100, "default");  // not ours
  desktop_.invoke_action(*shown, "reply");          // not the default action
  desktop_.invoke_action(*shown, "default");
  ASSERT_TRUE(wait_until([&] { return activations() >= 1; }));
  // Signals arrive in order: a later second click proves the earlier ones were ignored.
  desktop_.invoke_action(*shown, "default");
  ASSERT_TRUE(wait_until([&] { return activations() == 2; }));
}

TEST_F(NotificationDbus, a_closed_notification_is_reported_and_no_longer_activates) {
  desktop_.start_notification_server();
  auto first = show_and_wait("One", "");
  auto second = show_and_wait("Two", "");
  ASSERT_TRUE(first && second);
  desktop_.close_notification(*first, 2);
  ASSERT_TRUE(wait_until([&] { return closed().size() == 1; }));
  EXPECT_EQ(closed().front(), std::make_pair(*first, 2u));
  // The click on the closed notification and its second closing are sent before the click on the
  // other one. Once that click has counted as the first activation, the two earlier signals have
  // been passed over.
  desktop_.invoke_action(*first, "default");
  desktop_.close_notification(*first, 2);  // already forgotten
  desktop_.invoke_action(*second, "default");
  ASSERT_TRUE(wait_until([&] { return activations() == 1; }));
  desktop_.close_notification(*second, 1);
  ASSERT_TRUE(wait_until([&] { return closed().size() == 2; }));
  EXPECT_EQ(closed().back(), std::make_pair(*second, 1u));
}

TEST_F(NotificationDbus, a_server_that_never_answers_fails_the_show_when_the_limit_runs_out) {
  desktop_.start_notification_server({.capabilities = {"body"}, .answer = NotifyAnswer::never});
  show("Stuck", "body");
  ASSERT_TRUE(wait_until([&] { return desktop_.notify_calls().size() == 1; }));
  // The limit must already be sleeping on the clock before time moves. An advance made earlier
  // would not count towards it, and the exact steps below would miss.
  ASSERT_TRUE(wait_until([&] { return clock_.sleeper_count() == 1; }));
  // 4999 ms leaves the limit 1 ms short; the next advance completes the 5000 ms.
  clock_.advance(4999ms);
  EXPECT_EQ(clock_.sleeper_count(), 1u) << "the limit has not run out yet";
  EXPECT_TRUE(outcomes().empty());
  clock_.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return outcomes().size() == 1; }));
  ASSERT_FALSE(outcomes().front());
  EXPECT_EQ(outcomes().front().error(), "the notification server did not answer within 5 s");
  // The late answer of a server that comes back is dropped, not reported a second time.
  desktop_.stop_notification_server();
  desktop_.start_notification_server();
  auto next = show_and_wait("Next", "");
  ASSERT_TRUE(next) << next.error();
  // One outcome for the timeout and one for the second show; a late answer would have made three.
  EXPECT_EQ(outcomes().size(), 2u);
}

TEST_F(NotificationDbus, a_show_from_another_thread_runs_on_the_context) {
  desktop_.start_notification_server();
  std::thread::id outcome_thread;
  std::thread::id context_thread;
  app_.run([&] { context_thread = std::this_thread::get_id(); });
  // Set after the thread id is stored, so once the test sees it as true it can read the id without
  // a lock.
  std::atomic<bool> done = false;
  // Called straight from the test thread, unlike the fixture's show, which goes through the
  // context thread first.
  notifications_->show(
      {.title = "From a worker", .body = "", .sound = DesktopNotification::Sound::silent},
      [&](NotificationOutcome outcome) {
        EXPECT_TRUE(outcome) << outcome.error();
        outcome_thread = std::this_thread::get_id();
        done = true;
      });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_EQ(outcome_thread, context_thread);
  EXPECT_EQ(desktop_.notify_calls().back().summary, "From a worker");
}

TEST_F(NotificationDbus, an_answer_in_time_ends_the_limit) {
  desktop_.start_notification_server();
  auto shown = show_and_wait("Quick", "");
  ASSERT_TRUE(shown) << shown.error();
  // The sleeper disappears a little after the outcome arrives, hence the wait. Advancing by twice
  // the limit then must not add a timeout as a second outcome.
  ASSERT_TRUE(wait_until([&] { return clock_.sleeper_count() == 0; }));
  clock_.advance(10s);
  EXPECT_EQ(outcomes().size(), 1u);
}

TEST_F(NotificationDbus, without_a_server_a_show_fails_with_a_clear_text_and_at_once) {
  // No fake server has been started on the bus in this test.
  auto outcome = show_and_wait("Nobody", "listens");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), no_notification_server_text);
  EXPECT_EQ(clock_.now(), 0ms) << "no time had to pass";
}

TEST_F(NotificationDbus, a_refusing_server_fails_the_show_with_its_reason) {
  desktop_.start_notification_server(
      {.capabilities = {"body"}, .answer = NotifyAnswer::with_error});
  auto outcome = show_and_wait("Refused", "");
  ASSERT_FALSE(outcome);
  // The text joins the server's own message with the name of the D-Bus error in parentheses.
  EXPECT_EQ(outcome.error(),
            "the notification server refused the notification: the fake server refuses every "
            "notification "
            "(org.freedesktop.Notifications.Error.Refused)");
}

TEST(NotificationMarkup, escapes_the_five_markup_characters_and_nothing_else) {
  // Text that is already escaped is escaped again, so "&amp;" becomes "&amp;amp;" and shows as it
  // was written. Characters outside ASCII pass through unchanged.
  struct Case {
    char const* in;
    char const* out;
  } const cases[] = {
      {"", ""},
      {"plain text, 100%", "plain text, 100%"},
      {"a&b", "a&amp;b"},
      {"<tag attr=\"v\">", "&lt;tag attr=&quot;v&quot;&gt;"},
      {"it's", "it&apos;s"},
      {"&amp;", "&amp;amp;"},
      {"中文 ✓", "中文 ✓"},
  };
  for (auto const& c : cases) EXPECT_EQ(escape_notification_markup(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillop::framework::gtk
