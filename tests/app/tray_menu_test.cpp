/*
 * Builds the tray and application menus over a temporary home folder and compares their items with
 * what the stored config and the locale call for. A fixture writes the config and sets the
 * environment before the application is built; the tray itself is set up by the test, so a test
 * can change the locale first or send a menu event with no tray there. Choices made through the
 * menu are checked by reading the config file back.
 */
#include "runtime/runtime.hpp"
#include "app/tray_menu.hpp"

#include "app/temporary_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/json.hpp>

namespace quillop::app {
namespace {

// Runs with HOME pointing at a temporary folder holding `config` (this test process only).
struct TrayFixture {
  // Without a config no file is written at all, which is a case of its own: the interface is then
  // English, while a file lacking `uiLanguage` gives Chinese.
  explicit TrayFixture(std::optional<std::string> config) {
    if (config) home.write(".quillop/config.json", *config);
    ::setenv("HOME", home.path.c_str(), 1);
    // Both take precedence over LANG, so a value inherited from the machine would hide the locale
    // set here.
    for (char const* name : {"LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
    framework::Builder builder;
    app = std::move(*builder.build({.package = {"Quillop", "1", "id"}, .bridge_folder = home.path, .log_folder = {}, .runtime = &runtime_}));
  }
  // Flattens the menu to one string per item, "id=text" or "-" for a separator, so that order, ids
  // and wording are compared at once. The tray must have been set up before.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    auto menu = app->handle().tray_menu();
    for (auto const& item : menu->items)
      out.push_back(item->kind() == framework::MenuItemKind::separator ? "-" : item->id() + "=" + item->text());
    return out;
  }
  // Declared first so that it is destroyed last: the application goes first, then the runtime it
  // was given, and then the folder both may use.
  testing::TemporaryFolder home;
  runtime::Runtime runtime_;
  std::unique_ptr<framework::App> app;
};

// The first row reads in English because the fixture's locale is C.UTF-8. In the last row "yes" is
// not a boolean, so the item starts without its mark.
TEST(Tray, reads_in_the_interface_language_and_starts_with_the_stored_wake_lock) {
  struct Case {
    std::optional<std::string> config;
    std::vector<std::string> texts;
    bool checked;
  };
  std::vector<std::string> english{"open=Open Quillop", "settings=Settings", "-", "force_wake_lock=Prevent computer sleep", "-", "exit=Quit"};
  std::vector<std::string> chinese{"open=打开 Quillop", "settings=设置", "-", "force_wake_lock=阻止电脑睡眠", "-", "exit=退出"};
  for (auto const& c : std::vector<Case>{
           {std::nullopt, english, false},
           // A file from before the setting keeps the Chinese interface.
           {R"({"forceWakeLock":true})", chinese, true},
           {R"({"uiLanguage":"zh-CN","forceWakeLock":true})", chinese, true},
           {R"({"uiLanguage":"en-US","forceWakeLock":"yes"})", english, false},
       }) {
    TrayFixture fixture(c.config);
    ASSERT_TRUE(setup_tray(fixture.app->handle()).has_value());
    EXPECT_EQ(fixture.texts(), c.texts) << c.config.value_or("no config");
    auto handles = fixture.app->handle().try_state<TrayMenuHandles>();
    ASSERT_NE(handles, nullptr);
    EXPECT_EQ(handles->force_wake_lock->checked(), c.checked);
  }
}

// LANG is set after the fixture, whose constructor puts C.UTF-8 there, and before setup_tray,
// which picks the language. One translated item is enough to tell which was chosen.
TEST(Tray, follows_a_chinese_system_locale_when_the_language_is_system) {
  TrayFixture fixture(R"({"uiLanguage":"system"})");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ASSERT_TRUE(setup_tray(fixture.app->handle()).has_value());
  EXPECT_EQ(fixture.texts().back(), "exit=退出");
}

TEST(Tray, the_wake_lock_item_switches_to_its_new_mark_or_without_the_tray_inverts_the_stored_choice) {
  TrayFixture fixture(R"({"uiLanguage":"en-US"})");
  auto const config = fixture.home.path / ".quillop" / "config.json";
  // Reads the file anew at every call. A missing key gives null, which equals neither true nor
  // false, so waiting for false also proves that the value was written.
  auto stored = [&] {
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto value = boost::json::parse(text).as_object();
    return value.contains("forceWakeLock") ? value.at("forceWakeLock") : boost::json::value();
  };
  // The handler may return before its choice is on disk, so the file is polled every 10 ms, for up
  // to 60 s on a slow machine.
  auto eventually_stored = [&](bool value) {
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stored() != boost::json::value(value)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  // No tray yet: the stored choice (off) is inverted.
  handle_tray_menu_event(fixture.app->handle(), "force_wake_lock");
  // Waiting here matters, because the next event inverts what is stored: missing counts as off and
  // becomes true, and true becomes false.
  EXPECT_TRUE(eventually_stored(true));
  handle_tray_menu_event(fixture.app->handle(), "force_wake_lock");
  EXPECT_TRUE(eventually_stored(false));
  // With the tray, the item's mark (flipped by the system before the handler runs) decides.
  ASSERT_TRUE(setup_tray(fixture.app->handle()).has_value());
  auto handles = fixture.app->handle().try_state<TrayMenuHandles>();
  handles->force_wake_lock->set_checked(true);
  handle_tray_menu_event(fixture.app->handle(), "force_wake_lock");
  EXPECT_TRUE(eventually_stored(true));
}

// The order of the submenus and the place of Close Tab are part of what is checked, so items are
// reached by position; the size is asserted first to keep those indexes in range.
TEST(ApplicationMenu, has_the_three_submenus_with_close_tab_first_in_the_window_menu) {
  TrayFixture fixture(std::nullopt);
  ASSERT_TRUE(install_application_menu(fixture.app->handle()).has_value());
  auto menu = fixture.app->handle().menu();
  ASSERT_TRUE(menu.has_value());
  ASSERT_EQ(menu->submenus.size(), 3u);
  EXPECT_EQ(menu->submenus[0].title, "Quillop");
  EXPECT_EQ(menu->submenus[1].title, "Edit");
  EXPECT_EQ(menu->submenus[2].title, "Window");
  EXPECT_TRUE(menu->submenus[2].is_window_menu);
  auto close_tab = menu->submenus[2].items.front();
  EXPECT_EQ(close_tab->id(), "cmd-w-close");
  EXPECT_EQ(close_tab->text(), "Close Tab");
  EXPECT_EQ(close_tab->accelerator(), "CmdOrCtrl+W");
  // A predefined item is sent as its kind and name alone, with no id, text or accelerator.
  EXPECT_EQ(boost::json::serialize(menu->to_json().as_array()[1].as_object().at("items").as_array()[0]),
            R"({"kind":"predefined","item":"undo"})");
}

}  // namespace
}  // namespace quillop::app
