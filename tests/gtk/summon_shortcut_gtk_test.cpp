// The summon shortcut on a virtual display: the staged application grabs the stored
// combination (the default, Control+Shift+M on Linux), and key presses made with xdotool hide
// the focused main window and bring it back.

#include "gtk/display_session.hpp"
#include "gtk/gtk_wait.hpp"
#include "integration/app_process.hpp"

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quillop::gtk_test {
namespace {

namespace json = boost::json;
using integration::AppProcess;
using integration::BridgeClient;
using integration::LaunchOptions;
using integration::TemporaryHome;

std::size_t occurrences(std::string const& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

json::object main_window(BridgeClient& client) {
  auto answer = client.call("__shell.windows");
  for (auto const& window : answer["result"].as_array())
    if (window.as_object().at("label") == "main") return window.as_object();
  return {};
}

TEST(GtkSummonShortcut, the_key_on_the_display_hides_the_focused_main_window_and_brings_it_back) {
  TemporaryHome home;
  auto display = DisplaySession::start(home.path / "display");
  ASSERT_NE(display, nullptr);
  LaunchOptions options;
  options.home = home.path;
  options.environment = display->environment();
  options.environment.emplace_back("QUILLOP_BACKEND", "gtk");
  auto app = AppProcess::start(std::move(options));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->wait_for_bridge()) << app->errors();
  auto client = BridgeClient::connect(home.path);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(eventually([&] {
    return integration::day_logs(home).find("[global-shortcut] registered 'CmdOrCtrl+Shift+M'") != std::string::npos;
  })) << integration::day_logs(home);
  ASSERT_TRUE(eventually([&] { return main_window(*client)["visible"] == true; }));

  // Without a window manager the focus follows the pointer: put it over the window.
  display->run_tool({"xdotool", "mousemove", "960", "540"});
  auto answered = [&](std::size_t before) {
    return eventually([&] {
      auto logs = integration::day_logs(home);
      return occurrences(logs, "[global-shortcut] summon (") + occurrences(logs, "[global-shortcut] hide (") > before;
    });
  };
  std::size_t handled = 0;
  bool hidden = false;
  // A press on a window that is not yet focused brings it up and focuses it; one more hides it.
  for (int press = 0; press < 3 && !hidden; ++press) {
    display->run_tool({"xdotool", "key", "ctrl+shift+m"});
    ASSERT_TRUE(answered(handled)) << integration::day_logs(home);
    ++handled;
    hidden = occurrences(integration::day_logs(home), "[global-shortcut] hide (") > 0;
    if (hidden)
      ASSERT_TRUE(eventually([&] { return main_window(*client)["visible"] == false; }));
    else
      ASSERT_TRUE(eventually([&] { return main_window(*client)["focused"] == true; }));
  }
  ASSERT_TRUE(hidden) << integration::day_logs(home);
  EXPECT_NE(integration::day_logs(home).find("[global-shortcut] hide (already visible+focused)"), std::string::npos);

  display->run_tool({"xdotool", "key", "ctrl+shift+m"});
  ASSERT_TRUE(answered(handled)) << integration::day_logs(home);
  EXPECT_TRUE(eventually([&] { return main_window(*client)["visible"] == true; }));
  EXPECT_NE(integration::day_logs(home).find("[global-shortcut] summon (visible=false, focused=false)"),
            std::string::npos);
  EXPECT_EQ(client->call("__shell.quit")["ok"], true);
  EXPECT_TRUE(app->wait_for_exit(kPatience).has_value());
}

}  // namespace
}  // namespace quillop::gtk_test
