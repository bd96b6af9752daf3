// The grab payload as the host rebuilds it from what a page posted: shapes refused, defaults,
// text budgets in characters, lists cut before they are read, attributes and addresses made
// safe, numbers as doubles.
#include "browser/grab/clamp.hpp"
#include "browser/grab/sanitize.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace quillop::browser_grab {
namespace {

namespace json = boost::json;
using clamp::clamp_grab_payload;

// Counts whole pieces, not bytes: 500 times a two-byte character makes 1000 bytes but 500
// characters, which is what the budgets below are measured in.
std::string repeat(std::string const& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A refusal is recorded as a failure and an empty object returned, so a caller's at() then throws
// instead of an empty optional being read.
json::object clamped(json::value const& payload) {
  auto out = clamp_grab_payload(payload);
  EXPECT_TRUE(out.has_value()) << json::serialize(payload);
  return out ? *out : json::object{};
}

json::object with_target(json::object target) {
  return clamped(json::object{{"page", json::object{}}, {"target", std::move(target)}});
}
json::object with_page(json::object page) {
  return clamped(json::object{{"page", std::move(page)}, {"target", json::object{}}});
}

TEST(GrabClamp, refuses_every_shape_but_an_object_with_object_page_and_target) {
  std::vector<std::string> const refused = {"[]",
                                            "[{}]",
                                            R"("text")",
                                            "null",
                                            "3",
                                            "{}",
                                            R"({"target":{}})",
                                            R"({"page":{}})",
                                            R"({"page":"x","target":{}})",
                                            R"({"page":{},"target":[]})",
                                            R"({"page":[],"target":{}})",
                                            R"({"page":null,"target":{}})"};
  for (auto const& text : refused)
    EXPECT_FALSE(clamp_grab_payload(json::parse(text)).has_value()) << text;
}

TEST(GrabClamp, empty_page_and_target_give_the_complete_default_payload) {
  // Boost.JSON writes the doubles 0.0 and 1.0 as 0E0 and 1E0, so a field left as an integer would
  // change the text. Plain texts default to an empty string, optional ones to null, lists to empty
  // and the pixel ratio to 1.
  std::string const golden =
      R"({"page":{"sanitizedUrl":"","title":"","viewportWidth":0E0,"viewportHeight":0E0,"scrollX":0E0,"scrollY":0E0,)"
      R"("devicePixelRatio":1E0,"capturedAt":""},"target":{"tagName":"","selector":"","elementPath":"","fullPath":"",)"
      R"("cssClasses":null,"nearbyElements":[],"selectedText":null,"isFixed":false,"reactComponents":null,"sourceFile":null,)"
      R"("textSnippet":"","htmlSnippet":"","attributes":{},"accessibility":{"role":null,"accessibleName":null,"ariaLabel":null,)"
      R"("ariaLabelledBy":null},"rectViewport":{"x":0E0,"y":0E0,"width":0E0,"height":0E0},)"
      R"("rectPage":{"x":0E0,"y":0E0,"width":0E0,"height":0E0},"computedStyles":{"display":"","position":"","width":"",)"
      R"("height":"","margin":"","padding":"","color":"","backgroundColor":"","border":"","borderRadius":"","fontFamily":"",)"
      R"("fontSize":"","fontWeight":"","lineHeight":"","textAlign":"","zIndex":""}},"nearbyText":[],"ancestorPath":[],)"
      R"("screenshot":null})";
  // Comparing the serialized text also fixes the order of the keys, which comparing two JSON
  // objects would ignore.
  EXPECT_EQ(json::serialize(clamped(json::parse(R"({"page":{},"target":{}})"))), golden);
  // Wrong types everywhere are repaired to the same defaults; unknown fields are dropped.
  auto const wrong = json::parse(
      R"({"page":{"sanitizedUrl":5,"title":[],"viewportWidth":"9","devicePixelRatio":null,"capturedAt":{}},)"
      R"("target":{"tagName":1,"cssClasses":7,"nearbyElements":"a","selectedText":false,"isFixed":"true",)"
      R"("attributes":[],"accessibility":"x","rectViewport":[1,2],"rectPage":null,"computedStyles":"red","extra":1},)"
      R"("nearbyText":{},"ancestorPath":"x","screenshot":"data:image/png;base64,AAAA","more":true})");
  // The screenshot given here is a well-typed string and still comes out null: the clamp takes
  // none from the page.
  EXPECT_EQ(json::serialize(clamped(wrong)), golden);
}

TEST(GrabClamp, cuts_texts_to_their_budget_in_characters_without_splitting_one) {
  struct Case {
    std::string given;
    std::size_t budget;
    std::string expected;
  };
  // Added after the cut and not counted in the budget: a text cut to 500 characters comes out 512
  // long.
  std::string const truncated = " (truncated)";
  // A text exactly at its budget gets no marker. The é takes two bytes, the € three and the emoji
  // four, so three emoji under a budget of 2 keep 8 bytes and then the marker. With a budget of 0
  // an empty text stays empty, while x leaves the marker alone.
  std::vector<Case> const cases = {
      {repeat("a", 501), 500, repeat("a", 500) + truncated},
      {repeat("a", 500), 500, repeat("a", 500)},
      {repeat("é", 500), 500, repeat("é", 500)},
      {repeat("€", 501), 500, repeat("€", 500) + truncated},
      {repeat("😀", 3), 2, "😀😀" + truncated},
      {"", 0, ""},
      {"x", 0, truncated},
  };
  for (auto const& c : cases)
    EXPECT_EQ(sanitize::clamp_str(json::value(c.given), c.budget), c.expected) << c.given;
  EXPECT_EQ(sanitize::clamp_str(json::value(3), 10), "");
  EXPECT_EQ(sanitize::clamp_str(json::value(nullptr), 10), "");

  auto const page = with_page({{"title", repeat("ü", 501)}});
  EXPECT_EQ(page.at("page").at("title"), json::value(repeat("ü", 500) + truncated));
  auto const target = with_target(
      {{"tagName", repeat("d", 51)}, {"htmlSnippet", repeat("<", 4097)}, {"textSnippet", "short"}});
  EXPECT_EQ(target.at("target").at("tagName"), json::value(repeat("d", 50) + truncated));
  EXPECT_EQ(target.at("target").at("htmlSnippet"), json::value(repeat("<", 4096) + truncated));
  EXPECT_EQ(target.at("target").at("textSnippet"), "short");
}

TEST(GrabClamp, lists_keep_their_first_entries_with_empty_and_secret_ones_handled_per_list) {
  // The secret test ignores case and replaces the whole entry, so input Password keeps its place
  // in the list as the redaction mark. Of eight entries five come out.
  json::array const elements = {"button Save", "",       "input Password", "a Home",
                                "h1 Title",    "p Text", "seventh",        "eighth"};
  auto const target = with_target({{"nearbyElements", elements}});
  EXPECT_EQ(target.at("target").at("nearbyElements"),
            (json::array{"button Save", "[redacted]", "a Home", "h1 Title", "p Text"}));
  // The first six are read: the empty second is dropped, and the seventh never takes its place.
  json::object payload{{"page", json::object{}}, {"target", json::object{}}};
  json::array texts;
  // Twelve texts are given and ten kept. The empty one at index 1 stays, unlike in nearbyElements,
  // so the later texts keep their index and near[9] is password 9.
  for (int i = 0; i < 12; ++i)
    texts.push_back(json::value(i == 1 ? "" : "password " + std::to_string(i)));
  payload["nearbyText"] = texts;
  // Here the empty entry is dropped again, and a secret one is replaced, so four entries give
  // three. The last is one character over its budget of 200.
  json::array ancestors = {"div", "", "form#api_key", repeat("s", 201)};
  payload["ancestorPath"] = ancestors;
  auto const out = clamped(payload);
  auto const& near = out.at("nearbyText").as_array();
  ASSERT_EQ(near.size(), 10U);
  EXPECT_EQ(near[1], "");
  EXPECT_EQ(near[0], "password 0");  // no secret test on the page's own text
  EXPECT_EQ(near[9], "password 9");
  EXPECT_EQ(out.at("ancestorPath"),
            (json::array{"div", "[redacted]", repeat("s", 200) + " (truncated)"}));
}

TEST(GrabClamp, secret_tests_apply_to_metadata_but_not_to_the_selected_text) {
  // selectedText and cssClasses get the same text so that the two outcomes differ by field alone:
  // the first passes, the second is replaced as a whole.
  auto const out =
      with_target({{"selectedText", "my Password is"},
                   {"cssClasses", "my Password is"},
                   {"reactComponents", "<App> <Card>"},
                   {"sourceFile", ""},
                   {"accessibility",
                    {{"role", "button"}, {"ariaLabel", "CSRF token"}, {"accessibleName", 3}}}});
  auto const& target = out.at("target");
  EXPECT_EQ(target.at("selectedText"), "my Password is");
  EXPECT_EQ(target.at("cssClasses"), "[redacted]");
  EXPECT_EQ(target.at("reactComponents"), "<App> <Card>");
  EXPECT_EQ(target.at("sourceFile"), nullptr);
  // The number 3 as accessibleName and the absent ariaLabelledBy both become null, so all four
  // keys are present.
  EXPECT_EQ(target.at("accessibility"), (json::object{{"role", "button"},
                                                      {"accessibleName", nullptr},
                                                      {"ariaLabel", "[redacted]"},
                                                      {"ariaLabelledBy", nullptr}}));
  EXPECT_EQ(with_target({{"selectedText", repeat("p", 600)}}).at("target").at("selectedText"),
            json::value(repeat("p", 500) + " (truncated)"));
  EXPECT_TRUE(sanitize::contains_secret("X-AMZ-Date"));
  EXPECT_TRUE(sanitize::contains_secret("SESSIONID"));
  EXPECT_FALSE(sanitize::contains_secret("pass word"));
}

TEST(GrabClamp, addresses_keep_scheme_host_port_and_path_only) {
  struct Case {
    std::string given;
    std::string expected;
  };
  // The first address shows the steps together: user:pw, the query and the fragment go, the host
  // is lower-cased, and port 8443 stays because it is not the default for https. A refused address
  // gives an empty text. about:blank is taken in that exact form, so even a fragment after it
  // refuses it. In the last case the URL Standard reads the backslash as a slash, while other
  // readers may take the name after the @ as the host; it is refused.
  std::vector<Case> const cases = {
      {"https://user:pw@Example.TEST:8443/a/b?token=1#frag", "https://example.test:8443/a/b"},
      {"https://example.test/a/b", "https://example.test/a/b"},
      {"HTTP://Example.test:80", "http://example.test/"},
      {"https://example.test:/a", "https://example.test/a"},
      {"https://example.test", "https://example.test/"},
      {"https://example.test:443/x", "https://example.test/x"},
      {"file:///tmp/page.html?x", "file:///tmp/page.html"},
      {"ftp://example.test/file", ""},
      {"javascript:alert(1)", ""},
      {"/relative/path", ""},
      {"relative", ""},
      {"about:blank", "about:blank"},
      {"about:srcdoc", ""},
      {"about:blank#x", ""},
      {"data:text/html,x", ""},
      {"", ""},
      // A page's address as its own parser writes it may hold what RFC 3986 has no place for:
      // "|", "[", "]" and "^" in the path, a "%" that starts no escape, anything in the query
      // and fragment. Such an address is still the page's: the path stays as written.
      {"https://example.test/a|b", "https://example.test/a|b"},
      {"https://u:p@Example.TEST:443/list[1]/x^y?token=1#f", "https://example.test/list[1]/x^y"},
      {"https://example.test/50%-off/%41", "https://example.test/50%-off/%41"},
      {"https://example.test/x?filter[a]=1|2#a#b", "https://example.test/x"},
      {"https://example.test?q=[1]", "https://example.test/"},
      {"file:///tmp/a|b?x", "file:///tmp/a|b"},
      // Characters the URL Standard escapes in a path come out escaped.
      {"https://example.test/caf\xC3\xA9 au lait", "https://example.test/caf%C3%A9%20au%20lait"},
      // The scheme, host and credentials rules hold for such addresses too.
      {"ftp://example.test/a|b", ""},
      {"javascript://example.test/%0Aalert(1)|", ""},
      {"https:///a|b", ""},
      {"https://exa|mple.test/a", ""},
      {"https://example.test\\@evil.test/a|b", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(sanitize::sanitize_grab_url(c.given), c.expected) << c.given;
    // The same address also goes through a whole payload, which shows that the clamp applies this
    // rule to sanitizedUrl.
    EXPECT_EQ(with_page({{"sanitizedUrl", c.given}}).at("page").at("sanitizedUrl"),
              json::value(c.expected))
        << c.given;
  }
}

// A port is a number to the URL Standard: written with leading zeros it is that number, the
// scheme's own is left out however written, and one beyond 65535 makes no address at all.
TEST(GrabClamp, ports_are_numbers_up_to_65535) {
  struct Case {
    std::string given;
    std::string expected;
  };
  // Port 08443 is read as 8443, and 000 as 0, which is written out since it is not the default for
  // http. The long row of nines would overflow an integer and must be refused, not wrapped to a
  // small port. The cases with a|b repeat the rules for a path that RFC 3986 does not allow, and a
  // file address may hold no port.
  std::vector<Case> const cases = {
      {"http://example.test:0080/a", "http://example.test/a"},
      {"https://example.test:00443/a", "https://example.test/a"},
      {"https://example.test:08443/a", "https://example.test:8443/a"},
      {"http://example.test:0/a", "http://example.test:0/a"},
      {"http://example.test:000/a", "http://example.test:0/a"},
      {"http://example.test:65535/a", "http://example.test:65535/a"},
      {"http://example.test:65536/a", ""},
      {"http://example.test:99999999999999999999999/a", ""},
      {"https://example.test:443/a|b", "https://example.test/a|b"},
      {"https://example.test:70000/a|b", ""},
      {"file://host:80/x", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(sanitize::sanitize_grab_url(c.given), c.expected) << c.given;
  }
}

TEST(GrabClamp, attributes_keep_safe_names_lower_cased_with_secrets_and_addresses_cleaned) {
  // ID and id become one key after lower-casing, and b, the later of the two, is what remains.
  // Names such as onclick and data-x that are not on the list vanish, while a listed name with a
  // secret in its value stays and has the value replaced.
  json::object const attributes = {{"ID", "a"},
                                   {"id", "b"},
                                   {"onclick", "steal()"},
                                   {"Href", "https://example.test/p?access=1"},
                                   {"data-x", "1"},
                                   {"aria-busy", "true"},
                                   {"class", "btn api_key-holder"}};
  EXPECT_EQ(with_target({{"attributes", attributes}}).at("target").at("attributes"),
            (json::object{{"aria-busy", "true"},
                          {"class", "[redacted]"},
                          {"href", "https://example.test/p"},
                          {"id", "b"}}));

  // The budget depends on the name: 200 for class, 2000 for title. An address that is refused or a
  // value that is not a string leaves an empty text under its name, whereas style is dropped with
  // its name.
  json::object const long_ones = {{"class", repeat("c", 300)},
                                  {"title", repeat("t", 2500)},
                                  {"src", "javascript:alert(1)"},
                                  {"action", ""},
                                  {"aria-", "x"},
                                  {"aria-x", 5},
                                  {"style", "color:red"}};
  EXPECT_EQ(with_target({{"attributes", long_ones}}).at("target").at("attributes"),
            (json::object{{"class", repeat("c", 200) + " (truncated)"},
                          {"title", repeat("t", 2000) + " (truncated)"},
                          {"src", ""},
                          {"action", ""},
                          {"aria-", "x"},
                          {"aria-x", ""}}));
  // Names beyond ASCII are lower-cased by the full mapping: the Kelvin sign becomes "k", the
  // dotted capital I two characters, and upper-case ASCII names match as their lower case.
  json::object const mapped = {{"ARIA-\xE2\x84\xAA", "kelvin"}, {"T\xC4\xB0TLE", "dotted"}, {"TiTlE", "ascii"},
                               {"\xC4\xB0" "D", "dotted id"}, {"ONCLICK", "x"}, {"Aria-Busy", "yes"}};
  EXPECT_EQ(with_target({{"attributes", mapped}}).at("target").at("attributes"),
            (json::object{{"aria-busy", "yes"}, {"aria-k", "kelvin"}, {"title", "ascii"}}));
  // The prefix includes its dash, so aria- alone passes while aria and ariax do not.
  for (std::string_view name : {"id", "method", "placeholder", "aria-label", "aria-"})
    EXPECT_TRUE(sanitize::is_safe_attribute_name(name)) << name;
  // The function does not lower-case: ID is refused, so a caller must convert the name first.
  for (std::string_view name : {"ID", "aria", "ariax", "onload", "style", "data-id"})
    EXPECT_FALSE(sanitize::is_safe_attribute_name(name)) << name;
}

TEST(GrabClamp, numbers_become_doubles_with_a_pixel_ratio_of_zero_as_one) {
  struct Case {
    json::value given;
    double expected;
  };
  // A ratio of zero or one that is no number becomes 1, but a negative one passes unchanged.
  // Signed, unsigned and floating values all come out as doubles.
  std::vector<Case> const cases = {
      {0, 1.0}, {-2, -2.0}, {"x", 1.0}, {json::value(2.5), 2.5}, {json::value(3U), 3.0}};
  for (auto const& c : cases) {
    // Held by value, because the payload it is taken from is a temporary that ends with this
    // statement.
    auto const ratio = with_page({{"devicePixelRatio", c.given}}).at("page").at("devicePixelRatio");
    // to_number would convert an integer too, so the stored kind is checked on its own.
    EXPECT_TRUE(ratio.is_double()) << json::serialize(c.given);
    EXPECT_EQ(ratio.to_number<double>(), c.expected) << json::serialize(c.given);
  }
  auto const page =
      with_page({{"viewportWidth", 1280}, {"scrollY", -40.5}, {"scrollX", "10"}}).at("page");
  EXPECT_EQ(page.at("viewportWidth"), json::value(1280.0));
  EXPECT_TRUE(page.at("viewportWidth").is_double());
  EXPECT_EQ(page.at("scrollY"), json::value(-40.5));
  EXPECT_EQ(page.at("scrollX"), json::value(0.0));

  json::value const rect = json::object{{"x", "10"}, {"y", 5}, {"width", -3}};
  EXPECT_EQ(clamp::clamp_rect(&rect),
            (json::object{{"x", 0.0}, {"y", 5.0}, {"width", -3.0}, {"height", 0.0}}));
  json::value const big = json::object{
      {"x", 1e12}, {"y", json::value(std::uint64_t{7})}, {"width", 0.5}, {"height", 2}};
  auto const target = with_target({{"rectPage", big}}).at("target");
  EXPECT_EQ(target.at("rectPage"),
            (json::object{{"x", 1e12}, {"y", 7.0}, {"width", 0.5}, {"height", 2.0}}));
  for (auto const& [key, value] : target.at("rectPage").as_object())
    EXPECT_TRUE(value.is_double()) << key;
}

TEST(GrabClamp, computed_styles_take_the_camel_case_key_first_then_the_property_name) {
  auto styles = [](json::object given) {
    return with_target({{"computedStyles", std::move(given)}}).at("target").at("computedStyles");
  };
  // Both orders are tried, since with one alone a rule that takes the first or the last key could
  // pass unnoticed.
  EXPECT_EQ(
      styles({{"background-color", "red"}, {"backgroundColor", "blue"}}).at("backgroundColor"),
      "blue");
  EXPECT_EQ(
      styles({{"backgroundColor", "blue"}, {"background-color", "red"}}).at("backgroundColor"),
      "blue");
  EXPECT_EQ(styles({{"background-color", "red"}}).at("backgroundColor"), "red");
  auto const out = styles(
      {{"z-index", "9"}, {"font-family", repeat("f", 501)}, {"cursor", "pointer"}, {"color", 3}});
  EXPECT_EQ(out.at("zIndex"), "9");
  EXPECT_EQ(out.at("fontFamily"), json::value(repeat("f", 500) + " (truncated)"));
  EXPECT_EQ(out.at("color"), "");
  // Four were given, but the result has its fixed 16 keys, those not sent holding an empty text as
  // in the default payload.
  EXPECT_EQ(out.as_object().size(), 16U);
  EXPECT_EQ(out.as_object().if_contains("cursor"), nullptr);
}

TEST(GrabClamp, booleans_are_taken_only_as_booleans) {
  EXPECT_EQ(with_target({{"isFixed", true}}).at("target").at("isFixed"), true);
  // The number 1 is not taken as true; it falls back to the default, false.
  EXPECT_EQ(with_target({{"isFixed", 1}}).at("target").at("isFixed"), false);
}

}  // namespace
}  // namespace quillop::browser_grab
