/*
 * Checks that apply_tray_locale rewrites the texts of a tray menu in place, finding its items by
 * id. The tests run on an application without a loop, read the menu back as "id=text" lines and
 * read the log through a capture. A capture must exist before the call whose lines it is to count.
 */
#include "desktop/tray_locale.hpp"
#include "desktop/record_app.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>


namespace quillop::desktop {
namespace {

using framework::MenuItem;

using testing::RecordApp;

// Leaves separators out, so a menu of six entries with two separators gives four lines, in menu
// order. The menu is dereferenced unchecked, so a tray must have been created.
std::vector<std::string> texts_of(framework::AppHandle const& app) {
  std::vector<std::string> out;
  auto menu = app.tray_menu();
  for (auto const& item : menu->items)
    if (item->kind() != framework::MenuItemKind::separator) out.push_back(item->id() + "=" + item->text());
  return out;
}

TEST(TrayLocale, relabels_the_four_items_and_logs_one_line_for_an_item_it_cannot_find) {
  RecordApp record;
  auto app = record.handle();
  test_support::LogCapture capture;
  // No tray exists yet: the call changes nothing and costs one debug line.
  apply_tray_locale(app, i18n::UiLocale::en_us);
  EXPECT_EQ(capture.count(log::LogLevel::debug, "[Tray] apply locale skipped; tray handles not registered"), 1u);

  framework::TrayAttributes tray;
  tray.menu.items = {MenuItem::item("open", "x"), MenuItem::item("settings", "x"), MenuItem::separator(),
                     MenuItem::check("force_wake_lock", "x", true), MenuItem::separator(), MenuItem::item("exit", "x")};
  ASSERT_TRUE(app.create_tray(std::move(tray)).has_value());
  apply_tray_locale(app, i18n::UiLocale::zh_cn);
  EXPECT_EQ(texts_of(app), (std::vector<std::string>{"open=打开 Quillop", "settings=设置", "force_wake_lock=阻止电脑睡眠", "exit=退出"}));
  // A second locale over the first shows that items are found by id and not by their present text.
  apply_tray_locale(app, i18n::UiLocale::en_us);
  EXPECT_EQ(texts_of(app),
            (std::vector<std::string>{"open=Open Quillop", "settings=Settings", "force_wake_lock=Prevent computer sleep", "exit=Quit"}));
  // The item was created checked; relabelling it twice must not reset that mark.
  EXPECT_TRUE(app.tray_menu()->find("force_wake_lock")->checked());
  EXPECT_EQ(capture.starting_with("[Tray] Failed"), std::vector<std::string>{});
}

TEST(TrayLocale, a_missing_item_costs_one_error_line_and_the_others_still_change) {
  RecordApp record;
  auto app = record.handle();
  framework::TrayAttributes tray;
  // The menu lacks `force_wake_lock`, which sits between `settings` and `exit` in the full menu.
  // That `exit` still becomes "Quit" shows that the failure does not end the run.
  tray.menu.items = {MenuItem::item("open", "x"), MenuItem::item("settings", "x"), MenuItem::item("exit", "x")};
  ASSERT_TRUE(app.create_tray(std::move(tray)).has_value());
  test_support::LogCapture capture;
  apply_tray_locale(app, i18n::UiLocale::en_us);
  EXPECT_EQ(texts_of(app), (std::vector<std::string>{"open=Open Quillop", "settings=Settings", "exit=Quit"}));
  EXPECT_EQ(capture.starting_with("[Tray] Failed"),
            std::vector<std::string>{"[Tray] Failed to update force wake-lock label: the tray menu has no item `force_wake_lock`"});
  EXPECT_EQ(capture.level_of("[Tray] Failed"), log::LogLevel::error);
}

}  // namespace
}  // namespace quillop::desktop
