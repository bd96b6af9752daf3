// The picker as the host hands it over: the operation id reduced to what may stand in its
// string literal, every placeholder replaced, and the lists the page applies equal to the
// host's own, so that the page never keeps what the host would take out.
#include "browser/grab/clamp.hpp"
#include "browser/grab/sanitize.hpp"
#include "browser/scripts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace quillop::browser {
namespace {

namespace json = boost::json;

constexpr std::string_view kPlaceholder = "__QUILLOP_GRAB_OP_ID__";

std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

// The array literal the script assigns to `name`, read as JSON (the script writes its strings
// in single quotes without quotes or backslashes inside them).
std::vector<std::string> script_list(std::string_view script, std::string const& name) {
  auto const head = "var " + name + " = [";
  auto const start = script.find(head);
  EXPECT_NE(start, std::string_view::npos) << name;
  if (start == std::string_view::npos) return {};
  auto const open = start + head.size() - 1;
  auto const close = script.find(']', open);
  std::string literal(script.substr(open, close - open + 1));
  for (auto& c : literal)
    if (c == '\'') c = '"';
  std::vector<std::string> out;
  auto const parsed = json::parse(literal);
  for (auto const& entry : parsed.as_array()) out.emplace_back(entry.as_string());
  return out;
}

TEST(GrabScript, keeps_only_ascii_letters_digits_dash_and_underscore_of_the_op_id) {
  struct Case {
    std::string op_id;
    std::string filtered;
  };
  std::vector<Case> const cases = {
      {"a/b c", "abc"},
      {"///", ""},
      {"", ""},
      {"op-1_Z9", "op-1_Z9"},
      {"\"; alert(1); \"", "alert1"},
      {"caf\xC3\xA9-1", "caf-1"},
      {"a\\u0022b</script>", "au0022bscript"},
      {std::string("x\0y", 3), "xy"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(scripts::filtered_op_id(c.op_id), c.filtered) << c.op_id;
    auto const script = scripts::grab_script(c.op_id);
    EXPECT_EQ(occurrences(script, kPlaceholder), 0U) << c.op_id;
    EXPECT_EQ(occurrences(script, "var OP_ID = \"" + c.filtered + "\";"), 1U) << c.op_id;
  }
}

TEST(GrabScript, holds_the_placeholder_once_inside_its_string_literal) {
  auto const script = scripts::grab_script_template();
  EXPECT_EQ(occurrences(script, kPlaceholder), 1U);
  EXPECT_EQ(occurrences(script, "var OP_ID = \"" + std::string(kPlaceholder) + "\";"), 1U);
  // Everything but the placeholder comes through unchanged.
  auto const armed = scripts::grab_script("op-7");
  EXPECT_EQ(armed.size(), script.size() - kPlaceholder.size() + 4);
}

TEST(GrabScript, applies_the_same_secret_fragments_safe_attributes_and_styles_as_the_host) {
  auto const script = scripts::grab_script_template();
  std::vector<std::string> const secrets(std::begin(browser_grab::sanitize::kSecretFragments),
                                         std::end(browser_grab::sanitize::kSecretFragments));
  EXPECT_EQ(script_list(script, "SECRET_PATTERNS"), secrets);
  std::vector<std::string> const safe(std::begin(browser_grab::sanitize::kSafeAttributeNames),
                                      std::end(browser_grab::sanitize::kSafeAttributeNames));
  EXPECT_EQ(script_list(script, "SAFE_ATTRS"), safe);
  std::vector<std::string> styles;
  for (auto const& style : browser_grab::clamp::kStyleKeys) styles.emplace_back(style.key);
  EXPECT_EQ(script_list(script, "STYLE_PROPS"), styles);
  EXPECT_EQ(script_list(script, "SAFE_URL_PROTOCOLS"),
            (std::vector<std::string>{"http:", "https:", "file:"}));
  // The page derives each property name from its key as the host's second column has it.
  for (auto const& style : browser_grab::clamp::kStyleKeys) {
    std::string property;
    for (char const c : style.key) {
      if (c >= 'A' && c <= 'Z') {
        property += '-';
        property += static_cast<char>(c - 'A' + 'a');
      } else {
        property += c;
      }
    }
    EXPECT_EQ(property, style.property);
  }
  EXPECT_NE(script.find("var TRUNCATED = '" +
                        std::string(browser_grab::sanitize::kTruncatedMarker) + "';"),
            std::string_view::npos);
  EXPECT_NE(script.find("var REDACTED = '" + std::string(browser_grab::sanitize::kRedacted) + "';"),
            std::string_view::npos);
}

}  // namespace
}  // namespace quillop::browser
