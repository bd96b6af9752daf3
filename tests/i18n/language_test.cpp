/*
 * Checks how the interface language is read from the configuration file and how a language becomes
 * a locale. The file cases write config.json below HOME and call current_ui_language, which takes
 * no argument and finds the file itself. A missing file or an unknown language name gives system,
 * while content that cannot be read as a setting gives zh_cn. The locale cases leave the file
 * alone: they set LC_ALL, LC_MESSAGES and LANG and pass the language in. File and environment
 * belong to the whole process, so these tests must not run concurrently within one process.
 */
#include "i18n/language.hpp"

#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quillop::i18n {
namespace {

namespace stdfs = std::filesystem;
using test_support::ScopedVariable;

// The program's temporary home: its data folder holds the configuration under test.
stdfs::path config_path() { return stdfs::path(std::getenv("HOME")) / ".quillop" / "config.json"; }

// Puts the file into exactly the given state. No value leaves no file, which is a different case
// from an empty string, which leaves an empty file: the first reads as system, the second as
// zh_cn. remove_all is used because a test may have left a folder at this path. Binary mode lets
// the byte order mark and the invalid byte reach the disk unchanged.
void store_config(std::optional<std::string> const& content) {
  std::error_code ignored;
  stdfs::remove_all(config_path(), ignored);
  if (!content) return;
  std::ofstream out(config_path(), std::ios::binary | std::ios::trunc);
  out << *content;
}

// Removes the file in a destructor, so the next test starts without one even when an assertion or
// exception ends this one early.
struct ConfigCleanup {
  ~ConfigCleanup() { store_config(std::nullopt); }
};

TEST(CurrentUiLanguage, ReadsTheStoredSettingStrictly) {
  ConfigCleanup cleanup;
  struct Case {
    std::optional<std::string> config;
    UiLanguage language;
  };
  // The rule behind the table: a string that is none of the three names, compared with case, gives
  // system; a missing key, a value of another type or a text that does not parse gives zh_cn. Only
  // the top-level key counts, so the zh-CN inside agents is ignored. Duplicates of other keys are
  // tolerated, and an array is read by position if it has exactly one element.
  std::vector<Case> const cases = {
      {std::nullopt, UiLanguage::system},  // a fresh installation follows the system
      {R"({"uiLanguage":"en-US"})", UiLanguage::en_us},
      {R"({"uiLanguage":"zh-CN"})", UiLanguage::zh_cn},
      {R"({"uiLanguage":"system"})", UiLanguage::system},
      {R"({"uiLanguage":"fr-FR"})", UiLanguage::system},
      {R"({"uiLanguage":"EN-US"})", UiLanguage::system},
      {R"({"uiLanguage":""})", UiLanguage::system},
      {"{}", UiLanguage::zh_cn},  // a file from before the setting
      {R"({"uiLanguage":null})", UiLanguage::zh_cn},
      {R"({"theme":"dark","agents":[{"uiLanguage":"zh-CN"}],"uiLanguage":"en-US"})", UiLanguage::en_us},
      {R"({"x":1,"x":2,"uiLanguage":"en-US"})", UiLanguage::en_us},
      {R"({"uiLanguage":"en-US","uiLanguage":"en-US"})", UiLanguage::zh_cn},  // a duplicate is refused
      {"\xEF\xBB\xBF" R"({"uiLanguage":"en-US"})", UiLanguage::en_us},
      {R"(["en-US"])", UiLanguage::en_us},
      {"[]", UiLanguage::zh_cn},
      {"[null]", UiLanguage::zh_cn},
      {R"(["en-US","zh-CN"])", UiLanguage::zh_cn},
      {R"({"uiLanguage":5})", UiLanguage::zh_cn},
      {"42", UiLanguage::zh_cn},
      {"not json", UiLanguage::zh_cn},
      {R"({"uiLanguage":"en-US"} trailing)", UiLanguage::zh_cn},
      {"", UiLanguage::zh_cn},
      {"{\"uiLanguage\":\"en-US\",\"note\":\"\xff\"}", UiLanguage::zh_cn},  // not UTF-8
  };
  for (auto const& c : cases) {
    store_config(c.config);
    EXPECT_EQ(current_ui_language(), c.language) << c.config.value_or("<no file>");
  }
}

TEST(CurrentUiLanguage, AFolderInThePlaceOfTheFileReadsAsUnreadable) {
  ConfigCleanup cleanup;
  store_config(std::nullopt);
  // Makes one level only, so the data folder must exist already. The cleanup's remove_all takes
  // the folder away again.
  stdfs::create_directory(config_path());
  EXPECT_EQ(current_ui_language(), UiLanguage::zh_cn);
}

TEST(CurrentUiLanguage, WithoutAHomeFolderFollowsTheSystemSilently) {
  ConfigCleanup cleanup;
  // Stored while HOME is still set. If the file were found after all, the result would be en_us,
  // so system proves that it was not consulted.
  store_config(R"({"uiLanguage":"en-US"})");
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    test_support::LogCapture logs;
    // Must go out of scope before the cleanup runs, because store_config builds its path from HOME
    // and getenv gives null when it is unset.
    ScopedVariable no_home("HOME", home);
    EXPECT_EQ(current_ui_language(), UiLanguage::system);
    EXPECT_FALSE(logs.contains("[i18n]"));
  }
}

TEST(CurrentUiLanguage, LogsWhatItRead) {
  ConfigCleanup cleanup;
  struct Case {
    std::optional<std::string> config;
    char const* line;
  };
  // The fallback is logged in the same form as a stored choice: text that is not JSON yields the
  // zh-CN line, with nothing in it to tell the two apart.
  std::vector<Case> const cases = {
      {R"({"uiLanguage":"en-US"})", "[i18n] disk: uiLanguage=en-US"},
      {std::nullopt, "[i18n] disk: uiLanguage=system"},
      {"not json", "[i18n] disk: uiLanguage=zh-CN"},
  };
  for (auto const& c : cases) {
    store_config(c.config);
    test_support::LogCapture logs;
    (void)current_ui_language();
    EXPECT_EQ(logs.level_of(c.line), log::LogLevel::debug) << c.line;
  }
}

TEST(EffectiveLocale, FollowsTheFirstUsableLocaleVariable) {
  struct Case {
    std::optional<std::string> lc_all;
    std::optional<std::string> lc_messages;
    std::optional<std::string> lang;
    UiLocale locale;
  };
  // The variables are tried in the order LC_ALL, LC_MESSAGES, LANG, and the first that is set, not
  // empty and valid UTF-8 decides alone. With LC_ALL empty and LC_MESSAGES zh_CN.UTF-8, the second
  // is taken. The value is trimmed and must be zh, in either case, standing alone or followed by a
  // hyphen or underscore; zh.UTF-8 therefore gives en_us.
  std::vector<Case> const cases = {
      {std::nullopt, std::nullopt, std::nullopt, UiLocale::en_us},
      {"", "zh_CN.UTF-8", std::nullopt, UiLocale::zh_cn},
      {"  zh  ", std::nullopt, std::nullopt, UiLocale::zh_cn},
      {"en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", UiLocale::en_us},
      {std::nullopt, std::nullopt, "zh_CN.UTF-8", UiLocale::zh_cn},
      {std::nullopt, std::nullopt, "zh-Hans-CN", UiLocale::zh_cn},
      {std::nullopt, std::nullopt, "zh-Hant-TW", UiLocale::zh_cn},
      {std::nullopt, std::nullopt, "ZH_tw", UiLocale::zh_cn},
      {std::nullopt, std::nullopt, "\xE3\x80\x80zh_CN\xE3\x80\x80", UiLocale::zh_cn},  // ideographic spaces
      {std::nullopt, std::nullopt, "zhx", UiLocale::en_us},
      {std::nullopt, std::nullopt, "zh.UTF-8", UiLocale::en_us},
      {std::nullopt, std::nullopt, "C", UiLocale::en_us},
      {std::nullopt, std::nullopt, " ", UiLocale::en_us},  // set and not empty: taken, then blank
      {"\xff", std::nullopt, "zh_CN", UiLocale::zh_cn},  // not UTF-8: passed over
      {std::nullopt, "", "", UiLocale::en_us},
  };
  for (auto const& c : cases) {
    // All three are set or cleared for each case, since otherwise the locale of the machine
    // running the test could decide.
    ScopedVariable lc_all("LC_ALL", c.lc_all);
    ScopedVariable lc_messages("LC_MESSAGES", c.lc_messages);
    ScopedVariable lang("LANG", c.lang);
    EXPECT_EQ(effective_locale(UiLanguage::system), c.locale)
        << c.lc_all.value_or("-") << " / " << c.lc_messages.value_or("-") << " / " << c.lang.value_or("-");
  }
}

TEST(EffectiveLocale, AChosenLanguageIgnoresTheEnvironment) {
  ScopedVariable lc_all("LC_ALL", "zh_CN.UTF-8");
  EXPECT_EQ(effective_locale(UiLanguage::en_us), UiLocale::en_us);
  EXPECT_EQ(effective_locale(UiLanguage::zh_cn), UiLocale::zh_cn);
  // Shadows the first setting of the same variable. The two unwind in reverse order, the inner one
  // first.
  ScopedVariable lc_all_english("LC_ALL", "en_US.UTF-8");
  EXPECT_EQ(effective_locale(UiLanguage::zh_cn), UiLocale::zh_cn);
}

// The language forms are the spellings that the configuration cases store and that the log line
// prints.
TEST(UiLanguageText, HasTheFixedForms) {
  EXPECT_EQ(to_text(UiLanguage::system), "system");
  EXPECT_EQ(to_text(UiLanguage::zh_cn), "zh-CN");
  EXPECT_EQ(to_text(UiLanguage::en_us), "en-US");
  EXPECT_EQ(to_text(UiLocale::zh_cn), "zh-CN");
  EXPECT_EQ(to_text(UiLocale::en_us), "en-US");
}

}  // namespace
}  // namespace quillop::i18n
