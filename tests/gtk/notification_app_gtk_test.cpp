// The application's notifications on a desktop bus: the staged app runs on a virtual display
// with a fake notification server on a private session bus. The interface's notification
// reaches the server as `Notify` with its title, plain-text body, sound hint and "default"
// action; invoking that action raises the main window and consumes the click. The unread
// count goes out as the launcher entry's `Update` signal.

#include "gtk/display_session.hpp"
#include "gtk/fake_desktop_bus.hpp"
#include "integration/app_process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quillop::gtk_test {
namespace {

namespace json = boost::json;
using integration::AppProcess;
using integration::BridgeClient;
using integration::LaunchOptions;
using integration::TemporaryHome;
using test_support::FakeDesktopBus;
using test_support::PrivateSessionBus;

constexpr auto kPatience = std::chrono::seconds(120);

bool logs_hold(TemporaryHome const& home, std::string const& part) {
  return test_support::wait_until(
      [&] { return integration::day_logs(home).find(part) != std::string::npos; }, kPatience);
}

TEST(GtkNotifications, a_toast_goes_out_over_notify_and_its_default_action_opens_its_tab) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeDesktopBus desktop(bus);
  desktop.start_notification_server();
  TemporaryHome home;
  auto display = DisplaySession::start(home.path / "display");
  ASSERT_NE(display, nullptr);
  LaunchOptions options;
  options.home = home.path;
  options.environment = display->environment(bus.address());
  options.environment.insert(options.environment.end(),
                             {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}, {"QUILLOP_BACKEND", "gtk"}});
  auto app = AppProcess::start(std::move(options));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->wait_for_bridge()) << app->errors();
  auto client = BridgeClient::connect(home.path);
  ASSERT_TRUE(client.has_value());
  auto listener = BridgeClient::connect(home.path);
  ASSERT_TRUE(listener.has_value());
  // An answer proves the bridge has registered the listener's connection for events.
  ASSERT_EQ(listener->call("cmd_get_platform")["ok"], true);

  auto shown = client->call("cmd_show_notification",
                            json::object{{"title", "Done"}, {"body", "<b>a</b> & b"}, {"tabId", "t1"}});
  ASSERT_EQ(shown["ok"], true) << json::serialize(shown);
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        auto calls = desktop.notify_calls();
        return !calls.empty() && calls.front().id != 0;
      },
      kPatience))
      << app->errors();
  auto const call = desktop.notify_calls().front();
  EXPECT_EQ(call.summary, "Done");
  EXPECT_EQ(call.body, "<b>a</b> & b");  // the server reads no markup: the text as given
  EXPECT_NE(std::find(call.actions.begin(), call.actions.end(), "default"), call.actions.end());
  EXPECT_NE(call.hints.print().find("'sound-name': <'message-new-instant'>"), std::string::npos) << call.hints.print();
  // The click target is queued once the server has answered.
  ASSERT_TRUE(logs_hold(home, "[Notification] Pending click queued tab_id=Some(\"t1\")"));

  desktop.invoke_action(call.id, "default");
  auto click = listener->wait_for_event("notification:click", kPatience);
  ASSERT_TRUE(click.has_value()) << integration::day_logs(home);
  EXPECT_EQ(click->at("payload"), json::value(json::object{{"tabId", "t1"}}));
  EXPECT_TRUE(logs_hold(home, "[App] single-instance activation, showing main window"));
  EXPECT_TRUE(logs_hold(home, "[Tray] show_main_window end show_ok=true"));
  EXPECT_EQ(client->call("cmd_consume_notification_click")["result"], false);

  // The unread count on the launcher entry, shown and then hidden.
  struct Step {
    int count;
    char const* properties;
  } const steps[] = {{7, "{'count': <int64 7>, 'count-visible': <true>}"},
                     {0, "{'count': <int64 0>, 'count-visible': <false>}"}};
  for (auto const& step : steps) {
    auto before = desktop.signals_named("Update").size();
    ASSERT_EQ(client->call("cmd_set_notification_badge", json::object{{"count", step.count}, {"enabled", true}})["ok"], true);
    ASSERT_TRUE(test_support::wait_until([&] { return desktop.signals_named("Update").size() > before; }, kPatience));
    auto signal = desktop.signals_named("Update").back();
    EXPECT_EQ(signal.interface, "com.canonical.Unity.LauncherEntry");
    EXPECT_NE(signal.parameters.print().find(step.properties), std::string::npos) << signal.parameters.print();
  }
  auto windows = client->call("__shell.windows")["result"];
  ASSERT_TRUE(windows.is_array());
  for (auto const& window : windows.as_array()) {
    if (window.at("label") == "main") {
      EXPECT_EQ(window.at("badgeLabel"), nullptr);
    }
  }

  EXPECT_EQ(client->call("__shell.quit")["ok"], true);
  auto status = app->wait_for_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << app->errors();
}

}  // namespace
}  // namespace quillop::gtk_test
