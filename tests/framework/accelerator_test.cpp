#include "framework/accelerator.hpp"

#include <gtest/gtest.h>

namespace quillop::framework {
namespace {

TEST(Accelerator, reads_modifiers_and_keys_as_menus_write_them) {
  struct Case {
    char const* text;
    Accelerator expected;
  };
  Case const cases[] = {
      {"CmdOrCtrl+W", {.control = true, .key = "w"}},
      {"Command+Shift+M", {.control = true, .shift = true, .key = "m"}},
      {"ctrl+alt+Delete", {.control = true, .alt = true, .key = "delete"}},
      {"Super+Space", {.super = true, .key = "space"}},
      {"Ctrl++", {.control = true, .key = "+"}},
      {"F5", {.key = "f5"}},
  };
  for (auto const& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Accelerator, refuses_what_names_no_key_or_an_unknown_modifier) {
  struct Case {
    char const* text;
    char const* error;
  };
  Case const cases[] = {
      {"", "the shortcut is empty"},
      {"Ctrl+", "the shortcut `Ctrl+` has an empty part"},
      {"Hyper+K", "the shortcut `Hyper+K` has an unknown modifier `Hyper`"},
      {"Ctrl++W", "the shortcut `Ctrl++W` has an empty part"},
  };
  for (auto const& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace quillop::framework
