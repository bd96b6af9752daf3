// The page operations as the interface sends them, the find request's script, and the
// addresses and numbers of the pane's log lines.
#include "browser/chrome.hpp"
#include "browser/url.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace quillop::browser {
namespace {

namespace json = boost::json;
using chrome::PageOp;

// Each text is parsed as JSON and handed to read_page_op; an unset kind marks a form that must be
// refused, with error as a fragment of the message, so the rest of the wording stays free.
TEST(PageOp, reads_each_form_and_refuses_malformed_ones) {
  struct Case {
    std::string json;
    std::optional<PageOp::Kind> kind;
    std::string error;  // a part of the refusal
  };
  // A bare name and an object with a null value both stand for an operation without arguments. In
  // find an unknown field such as extra is ignored, but a missing reset or a negative rid refuses
  // the whole request.
  std::vector<Case> const cases = {
      {R"("back")", PageOp::Kind::back, ""},
      {R"({"forward":null})", PageOp::Kind::forward, ""},
      {R"("hardReload")", PageOp::Kind::hard_reload, ""},
      {R"("focusHost")", PageOp::Kind::focus_host, ""},
      {R"({"setZoom":2})", PageOp::Kind::set_zoom, ""},
      {R"({"setZoom":1.5})", PageOp::Kind::set_zoom, ""},
      {R"({"find":{"rid":3,"query":"abc","forward":true,"reset":false,"extra":1}})", PageOp::Kind::find, ""},
      {R"("print")", std::nullopt,
       "unknown variant `print`, expected one of `back`, `forward`, `reload`, `hardReload`, `stop`, `setZoom`, "
       "`find`, `findClear`, `openDevtools`, `focusHost`"},
      {R"("setZoom")", std::nullopt, "setZoom"},
      {R"({"setZoom":"x"})", std::nullopt, "invalid type"},
      {R"({"find":{"rid":3,"query":"abc","forward":true}})", std::nullopt, "missing field `reset`"},
      {R"({"find":{"rid":-1,"query":"abc","forward":true,"reset":true}})", std::nullopt, "invalid"},
      {R"(5)", std::nullopt, "invalid type"},
  };
  for (auto const& c : cases) {
    auto op = chrome::read_page_op(json::parse(c.json));
    if (c.kind) {
      // An assertion, since the next line reads op->kind, which is undefined when op holds an
      // error.
      ASSERT_TRUE(op.has_value()) << c.json << ": " << op.error();
      EXPECT_EQ(op->kind, *c.kind) << c.json;
    } else {
      ASSERT_FALSE(op.has_value()) << c.json;
      EXPECT_NE(op.error().find(c.error), std::string::npos) << c.json << ": " << op.error();
    }
  }
  // The table compares kinds alone, so the number carried by setZoom is checked here.
  EXPECT_EQ(chrome::read_page_op(json::parse(R"({"setZoom":1.5})"))->zoom, 1.5);
}

// Whole scripts are compared, so the key order f, q, r, rs counts as well as the values.
TEST(PageOp, the_find_script_carries_the_request_as_json) {
  EXPECT_EQ(chrome::find_script({.rid = 3, .query = "abc", .forward = true, .reset = false}),
            R"(window.__quillopFind({"f":true,"q":"abc","r":3,"rs":false}))");
  // The quote in the query must come out escaped, or it would end the string literal early and
  // break the call.
  EXPECT_EQ(chrome::find_script({.rid = 3, .query = "a\"b", .forward = true, .reset = false}),
            R"(window.__quillopFind({"f":true,"q":"a\"b","r":3,"rs":false}))");
  // One backslash in the query comes out as two, while the angle brackets and the slash stay as
  // they are.
  EXPECT_EQ(chrome::find_script({.rid = 0, .query = "\\</script>", .forward = false, .reset = true}),
            R"(window.__quillopFind({"f":false,"q":"\\</script>","r":0,"rs":true}))");
}

TEST(PaneAddress, absolute_paths_become_file_urls_and_other_texts_must_be_absolute_urls) {
  struct Case {
    std::string text;
    std::string url;    // empty: refused
    std::string error;  // its beginning
  };
  // In a file path the characters #, ? and % are plain name characters, so they are escaped; left
  // as they are, # would start a fragment and ? a query. The two bytes of é are escaped one by
  // one. The NUL case passes its length, 8, because a string built from the literal alone would
  // end at the NUL.
  std::vector<Case> const cases = {
      {"/tmp/page.html", "file:///tmp/page.html", ""},
      {"/tmp/a b#c?d%.html", "file:///tmp/a%20b%23c%3Fd%25.html", ""},
      {"/tmp/\xC3\xA9.html", "file:///tmp/%C3%A9.html", ""},
      {"about:blank", "about:blank", ""},
      {"https://example.test/x?y=1#z", "https://example.test/x?y=1#z", ""},
      {"docs/page.html", "", "Invalid URL: "},
      {"", "", "Invalid URL: "},
      {std::string("/tmp/a\0b", 8), "", "Invalid file path: /tmp/a"},
  };
  for (auto const& c : cases) {
    auto parsed = parse_url_or_path(c.text);
    if (!c.url.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.url);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
      EXPECT_GT(parsed.error().size(), c.error.size()) << "the reason is missing";
    }
  }
}

// Addresses as people type them and pages link them: the engine loads them by the URL
// Standard, which writes spaces, brackets and characters beyond ASCII as escapes and takes
// a host in any script; it refuses a port beyond 65535 and a space in a host.
TEST(PaneAddress, takes_what_the_url_standard_takes_and_refuses_what_it_refuses) {
  struct Case {
    std::string text;
    bool taken;
  };
  // The literal with the ü is split because the c after it would be read as a further hex digit of
  // the escape.
  std::vector<Case> const cases = {
      {"https://example.test/a b", true},
      {"https://example.test/search?q=[x]|y^z", true},
      {"https://example.test/x?q=\"quoted\" <b>#frag#more", true},
      {"https://b\xC3\xBC" "cher.test/caf\xC3\xA9", true},
      {"https://example.test/50%-off/%zz", true},
      {"http://example.test:65535/", true},
      {"http://example.test:65536/", false},
      {"http://example.test:99999999999999999999/", false},
      {"https://exa mple.test/", false},
      {"docs/page.html", false},
  };
  for (auto const& c : cases) {
    auto parsed = parse_url_or_path(c.text);
    if (c.taken) {
      // Handed on as written: the engine applies the same rules when it loads it.
      EXPECT_EQ(parsed.value_or(std::string()), c.text) << (parsed ? "" : parsed.error());
    } else if (parsed) {
      ADD_FAILURE() << c.text << " gave " << *parsed;
    } else {
      EXPECT_TRUE(parsed.error().starts_with("Invalid URL: ")) << parsed.error();
      EXPECT_GT(parsed.error().size(), std::string_view("Invalid URL: ").size())
          << "the reason is missing";
    }
  }
}

TEST(PaneAddress, numbers_print_in_their_shortest_form) {
  EXPECT_EQ(format_number(600), "600");
  EXPECT_EQ(format_number(0.5), "0.5");
  EXPECT_EQ(format_number(-12.25), "-12.25");
  EXPECT_EQ(format_number(0.1), "0.1");
  // One leading plus is taken and the rest of the text must be digits, so the trailing space in "1
  // " refuses it. Values one past the range give nullopt instead of wrapping round.
  EXPECT_EQ(parse_unsigned("+7"), 7U);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_unsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned("-1"), std::nullopt);
  EXPECT_EQ(parse_unsigned(""), std::nullopt);
  EXPECT_EQ(parse_unsigned("1 "), std::nullopt);
  EXPECT_EQ(parse_signed("-3"), -3);
  EXPECT_EQ(parse_signed("+3"), 3);
  EXPECT_EQ(parse_signed("--3"), std::nullopt);
  EXPECT_EQ(parse_signed("-+3"), std::nullopt);
  // The minimum's magnitude is one more than the maximum, so it cannot be read as a positive int64
  // and then negated.
  EXPECT_EQ(parse_signed("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_signed("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_signed("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_signed("-9223372036854775809"), std::nullopt);
}

}  // namespace
}  // namespace quillop::browser
