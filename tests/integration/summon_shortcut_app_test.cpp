// The summon shortcut through the headless bridge: the setting commands, the presses that
// hide and bring back the main window, the start-up restore, and the web cache check.

#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;

// Drives the app through its headless bridge and checks every step from up to three sides: the
// command's answer, the setting stored in config.json, and the line in the day's log. Presses are
// simulated by a bridge command that fails for a combination that is not registered, which makes
// it the probe for what is really grabbed. Log lines are polled for with a time limit, while the
// config file and the window list are read directly after the command has answered. The last test
// uses the same log helper for the web cache check.
std::size_t occurrences(std::string const& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Counts from the start of the day's log, so lines written by earlier steps count as well; pass a
// higher `times` to wait for a repeat.
bool logged(TemporaryHome const& home, std::string_view line, std::size_t times = 1) {
  return eventually([&] { return occurrences(day_logs(home), line) >= times; });
}

// A missing file and a missing key both give null, so a test can ask "nothing stored" without
// caring which it was. A stored null looks the same.
json::value config_key(TemporaryHome const& home, std::string_view key) {
  auto path = home.data() / "config.json";
  if (!std::filesystem::exists(path)) return nullptr;
  auto value = json::parse(read_text(path));
  auto const* found = value.as_object().if_contains(key);
  return found ? *found : json::value(nullptr);
}

json::object set_shortcut(BridgeClient& client, bool enabled, std::string const& accelerator) {
  return client.call("cmd_set_global_summon_shortcut", json::object{{"enabled", enabled}, {"accelerator", accelerator}});
}

json::object press(BridgeClient& client, std::string const& accelerator) {
  return client.call("__shell.global_shortcut_press", json::object{{"accelerator", accelerator}});
}

// Gives an empty object when there is no window labelled main. Indexing that yields null, so the
// callers' comparisons with true or false then fail instead of crashing.
json::object main_window(BridgeClient& client) {
  auto answer = client.call("__shell.windows");
  for (auto const& window : answer["result"].as_array())
    if (window.at("label") == "main") return window.as_object();
  return {};
}

TEST(SummonShortcutApp, refuses_bad_texts_saves_good_ones_and_presses_toggle_the_main_window) {
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  launch_app(home, app, client);
  auto& bridge = **client;

  // No setting: the default is registered at start.
  EXPECT_EQ(bridge.call("cmd_get_global_summon_shortcut")["result"],
            (json::object{{"enabled", true}, {"accelerator", "CmdOrCtrl+Shift+M"}}));
  ASSERT_TRUE(logged(home, "[global-shortcut] registered 'CmdOrCtrl+Shift+M'")) << day_logs(home);

  struct Refusal {
    std::string accelerator;
    std::string error;
  };
  std::vector<Refusal> const refusals{
      {"Cmd++", "[global-shortcut] malformed accelerator: 'Cmd++'"},
      {"Cmd+Home", "[global-shortcut] unsupported key 'home'"},
      {"Shift+Alt", "[global-shortcut] missing main key in 'Shift+Alt'"},
      {"Cmd+A+B", "[global-shortcut] multiple main keys in 'Cmd+A+B'"},
  };
  for (auto const& refusal : refusals) {
    // The texts are sent with enabled set to true, so each refusal must come before anything is
    // registered or stored. The key check below confirms that the four refusals left no setting
    // behind.
    auto answer = set_shortcut(bridge, true, refusal.accelerator);
    EXPECT_EQ(answer["ok"], false) << refusal.accelerator;
    EXPECT_EQ(answer["error"], refusal.error.c_str()) << refusal.accelerator;
  }
  EXPECT_EQ(config_key(home, "globalSummonShortcut"), nullptr);
  EXPECT_EQ(set_shortcut(bridge, true, "Ctrl+Alt+K")["result"], nullptr);
  json::value const stored = json::object{{"enabled", true}, {"accelerator", "Ctrl+Alt+K"}};
  EXPECT_EQ(config_key(home, "globalSummonShortcut"), stored);
  EXPECT_EQ(bridge.call("cmd_get_global_summon_shortcut")["result"], stored);
  // This text does not match the "re-registered" line, because the word follows the tag directly.
  // The two outcomes can therefore be told apart in one log.
  ASSERT_TRUE(logged(home, "[global-shortcut] registered 'Ctrl+Alt+K'")) << day_logs(home);
  // Setting the same combination again must succeed: the app's own earlier grab may not count as a
  // conflict.
  EXPECT_EQ(set_shortcut(bridge, true, "Ctrl+Alt+K")["result"], nullptr);
  ASSERT_TRUE(logged(home, "[global-shortcut] re-registered 'Ctrl+Alt+K'")) << day_logs(home);
  EXPECT_EQ(press(bridge, "Ctrl+Shift+M")["error"], "the shortcut `Ctrl+Shift+M` is not registered")
      << "the old combination was let go";

  // Disabling with a text that does not read changes nothing.
  EXPECT_EQ(set_shortcut(bridge, false, "Cmd+Home")["error"], "[global-shortcut] unsupported key 'home'");
  EXPECT_EQ(config_key(home, "globalSummonShortcut"), stored);

  // Presses: "main" visible and focused hides it; the next brings it back, focused.
  auto window = main_window(bridge);
  ASSERT_EQ(window["visible"], true);
  // The window may start without focus, and a press then focuses it instead of hiding it. One
  // extra press brings both cases to visible and focused, the state from which the next press
  // hides.
  if (window["focused"] != true) {
    EXPECT_EQ(press(bridge, "Ctrl+Alt+K")["ok"], true);
    window = main_window(bridge);
    ASSERT_EQ(window["visible"], true);
    ASSERT_EQ(window["focused"], true);
  }
  EXPECT_EQ(press(bridge, "Ctrl+Alt+K")["ok"], true);
  EXPECT_EQ(main_window(bridge)["visible"], false);
  ASSERT_TRUE(logged(home, "[global-shortcut] hide (already visible+focused)")) << day_logs(home);
  EXPECT_EQ(press(bridge, "Ctrl+Alt+K")["ok"], true);
  window = main_window(bridge);
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["focused"], true);
  // The values in the line are the state found by the press, before it acted: hidden and unfocused
  // from the press before.
  ASSERT_TRUE(logged(home, "[global-shortcut] summon (visible=false, focused=false)")) << day_logs(home);

  // Disabled: stored, and the press no longer reaches anything.
  EXPECT_EQ(set_shortcut(bridge, false, "Ctrl+Alt+K")["result"], nullptr);
  // The combination stays in the file while disabled, so the setting can be switched on again with
  // the same keys.
  EXPECT_EQ(config_key(home, "globalSummonShortcut"), (json::object{{"enabled", false}, {"accelerator", "Ctrl+Alt+K"}}));
  EXPECT_EQ(press(bridge, "Ctrl+Alt+K")["error"], "the shortcut `Ctrl+Alt+K` is not registered");
  ASSERT_TRUE(logged(home, "[global-shortcut] unregistered 'Ctrl+Alt+K'")) << day_logs(home);
}

TEST(SummonShortcutApp, the_stored_setting_is_restored_at_start) {
  TemporaryHome home;
  // Written before the launch, because the setting is read at start. The path is relative to the
  // temporary home.
  home.write(".quillop/config.json", R"({"globalSummonShortcut":{"enabled":true,"accelerator":"Alt+F5"}})");
  {
    std::unique_ptr<AppProcess> app;
    std::optional<std::optional<BridgeClient>> client;
    launch_app(home, app, client);
    EXPECT_EQ(press(**client, "Alt+F5")["ok"], true);
    // A stored combination replaces the default; the two must not both be grabbed.
    EXPECT_EQ(press(**client, "Ctrl+Shift+M")["ok"], false);
    EXPECT_EQ((**client).call("__shell.quit")["ok"], true);
    // The first app must have exited before the file is rewritten and a second app is launched on
    // the same home.
    EXPECT_TRUE(app->wait_for_exit().has_value());
  }
  home.write(".quillop/config.json", R"({"globalSummonShortcut":{"enabled":false,"accelerator":"Alt+F5"}})");
  {
    std::unique_ptr<AppProcess> app;
    std::optional<std::optional<BridgeClient>> client;
    launch_app(home, app, client);
    // Wait for this line first: a press refused earlier could just mean that the start had not
    // reached the shortcut yet.
    ASSERT_TRUE(logged(home, "[global-shortcut] disabled in config, skipping registration")) << day_logs(home);
    EXPECT_EQ(press(**client, "Alt+F5")["error"], "the shortcut `Alt+F5` is not registered");
  }
}

TEST(SummonShortcutApp, two_settings_at_once_end_with_the_grab_the_file_names) {
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  launch_app(home, app, client);
  // Which setter wins is up to timing, so the race is run three times.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> const texts{"Ctrl+Alt+J", "Ctrl+Alt+L"};
    // Sized beforehand, so each thread writes to an element of its own and the vector never moves.
    // No lock is needed.
    std::vector<json::object> answers(texts.size());
    {
      // The jthreads join when this block ends, so both answers are complete before they are read.
      std::vector<std::jthread> setters;
      for (std::size_t i = 0; i < texts.size(); ++i)
        setters.emplace_back([&, i] {
          auto own = BridgeClient::connect(home.path);
          if (own) answers[i] = set_shortcut(*own, true, texts[i]);
        });
    }
    for (auto& answer : answers) EXPECT_EQ(answer["ok"], true) << json::serialize(answer);
    auto stored = config_key(home, "globalSummonShortcut");
    ASSERT_TRUE(stored.is_object());
    std::string const kept(stored.at("accelerator").as_string());
    // Either text may win. What must hold is that the file and the grab agree: if the file names
    // Ctrl+Alt+J, then J answers and L is refused.
    std::string const other = kept == texts[0] ? texts[1] : texts[0];
    EXPECT_EQ(press(**client, kept)["ok"], true) << kept;
    EXPECT_EQ(press(**client, other)["ok"], false) << other;
  }
}

TEST(SummonShortcutApp, a_web_cache_over_budget_is_dropped_at_the_scaled_first_check) {
  TemporaryHome home;
  auto cache = home.data() / "webview" / "cache" / "WebKitCache" / "Version 16" / "Records";
  std::filesystem::create_directories(cache);
  {
    // Creates the empty file, since resize_file needs one that exists.
    std::ofstream out(cache / "kept");
  }
  // One byte more than 200 * 1024 * 1024 = 209,715,200, the smallest size over the budget. In
  // whole megabytes it is still 200, so the log shows the same number twice. Resizing sets the
  // length without writing the data.
  std::filesystem::resize_file(cache / "kept", 209'715'201);
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  LaunchOptions options;
  // The first check 45 s after arming becomes a few milliseconds.
  options.environment = {{"QUILLOP_DESKTOP_TIMING_SCALE", "0.0001"}};
  launch_app(home, app, client, options);
  ASSERT_TRUE(logged(home, "[webkit-cache] NetworkCache=200MB over budget=200MB, dropping disk cache")) << day_logs(home);
  // The headless run stops at recording the drop, so the test looks for this line and not for a
  // missing file.
  ASSERT_TRUE(logged(home, "[webkit-cache] headless backend: disk cache drop recorded, not performed")) << day_logs(home);
}

}  // namespace
}  // namespace quillop::integration
