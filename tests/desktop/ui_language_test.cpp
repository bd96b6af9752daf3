/*
 * Checks the small pure parts behind the interface language and the popup window: text lookup by
 * key and locale, reading a language from text, the JSON payload that announces it, the popup's
 * position and the one-place store for its spec. Apart from the store, each is a function of its
 * arguments, so most tests are tables or single comparisons. The store's test depends on the order
 * of its calls.
 */
#include "desktop/popup.hpp"
#include "desktop/ui_language.hpp"
#include "i18n/native_texts.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::desktop {
namespace {

// An unknown key is returned as it came, so a misspelt key shows up on screen as its own name and
// raises no error. The empty key follows the same rule and gives an empty text.
TEST(NativeTexts, every_key_has_its_two_texts_and_an_unknown_key_comes_back) {
  struct Case {
    std::string key, english, chinese;
  };
  std::vector<Case> const cases = {
      {"tray.open", "Open Quillop", "打开 Quillop"},
      {"tray.settings", "Settings", "设置"},
      {"tray.forceWakeLock", "Prevent computer sleep", "阻止电脑睡眠"},
      {"tray.exit", "Quit", "退出"},
      {"notification.sessionCompleteTitle", "Quillop - Task Complete", "Quillop - 任务完成"},
      {"notification.sessionCompleteBody", "Task completed successfully. Review the results.", "任务已顺利完成，请查阅结果"},
      {"notification.sessionStoppedTitle", "Quillop - Task Stopped", "Quillop - 任务已停止"},
      {"notification.sessionStoppedBody", "Task has been stopped. Review the current progress.", "任务已停止，请查阅当前进展"},
      {"notification.sessionErrorTitle", "Quillop - Task Failed", "Quillop - 任务失败"},
      {"notification.sessionErrorBody", "An issue was encountered during execution. Review the details.",
       "执行过程中遇到问题，请查阅详情"},
      // Exact, case-sensitive keys: a misspelt one is its own text in both locales.
      {"tray.Open", "tray.Open", "tray.Open"},
      {"tray.opn", "tray.opn", "tray.opn"},
      {"", "", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(i18n::t(c.key, i18n::UiLocale::en_us), c.english) << c.key;
    EXPECT_EQ(i18n::t(c.key, i18n::UiLocale::zh_cn), c.chinese) << c.key;
  }
}

// Nothing is trimmed or case-folded: " en-US" and "EN-us" both become `system`, as do the empty
// text and a language without texts, "fr-FR". Unknown input is thus never an error.
TEST(UiLanguage, the_command_reads_only_the_exact_texts_as_a_language) {
  struct Case {
    std::string value;
    i18n::UiLanguage expected;
  };
  std::vector<Case> const cases = {{"zh-CN", i18n::UiLanguage::zh_cn}, {"en-US", i18n::UiLanguage::en_us},
                                   {"system", i18n::UiLanguage::system}, {"", i18n::UiLanguage::system},
                                   {"EN-us", i18n::UiLanguage::system},  {"zh-cn", i18n::UiLanguage::system},
                                   {" en-US", i18n::UiLanguage::system}, {"fr-FR", i18n::UiLanguage::system}};
  for (auto const& c : cases) EXPECT_EQ(ui_language_from_text(c.value), c.expected) << c.value;
}

TEST(UiLanguage, the_payload_names_the_setting_then_its_locale) {
  EXPECT_EQ(boost::json::serialize(ui_language_payload(i18n::UiLanguage::en_us).to_json()),
            R"({"uiLanguage":"en-US","locale":"en-US"})");
  EXPECT_EQ(boost::json::serialize(ui_language_payload(i18n::UiLanguage::zh_cn).to_json()),
            R"({"uiLanguage":"zh-CN","locale":"zh-CN"})");
}

// The frame's position is divided by the scale, and the anchor, already logical, is added
// unscaled. At scale 2 the frame (200, 100) becomes (100, 50), plus (10, 20) gives (110, 70). A
// frame left of the origin works alike: -300 / 1.5 + 0.5 = -199.5.
TEST(Popup, the_position_is_the_main_frame_in_logical_pixels_plus_the_anchor) {
  EXPECT_EQ(popup_position({200, 100}, 2.0, 10, 20), (framework::LogicalPosition{110, 70}));
  EXPECT_EQ(popup_position({200, 100}, 1.0, 10, 20), (framework::LogicalPosition{210, 120}));
  EXPECT_EQ(popup_position({-300, 0}, 1.5, 0.5, -4), (framework::LogicalPosition{-199.5, -4}));
}

// There is one place and no queue: after storing 1 and then 2, a take gives 2 and the next take
// gives nothing.
TEST(Popup, a_second_store_replaces_the_pending_spec_and_a_take_leaves_none) {
  PopupState state;
  EXPECT_FALSE(state.take().has_value());
  state.store(boost::json::parse(R"({"n":1})"));
  state.store(boost::json::parse(R"({"n":2})"));
  auto taken = state.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(boost::json::serialize(*taken), R"({"n":2})");
  EXPECT_FALSE(state.take().has_value());
  // Even a stored null must be gone after clear().
  state.store(nullptr);
  state.clear();
  EXPECT_FALSE(state.take().has_value());
}

}  // namespace
}  // namespace quillop::desktop
