// The grab's two messages as the guard hands them over: which addresses are taken, the op id
// as written, the reason as sent, and the warnings for what cannot be used.
#include "browser/grab/navigation.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace quillop::browser_grab::navigation {
namespace {

namespace json = boost::json;

struct Case {
  std::string url;
  bool taken;
  std::vector<std::string> events;  // "name payload"
  std::string warning;              // a warn line that must be logged; empty: none
};

TEST(GrabNavigation, takes_only_grab_messages_and_turns_them_into_events) {
  std::string const empty_payload = R"(%7B%22page%22%3A%7B%7D%2C%22target%22%3A%7B%7D%7D)";
  std::vector<Case> const cases = {
      {"quillop-internal://grab-cancel", true, {R"(browser:grab-cancel:t1 "user")"}, ""},
      {"quillop-internal://grab-cancel/op1?reason=a+b%21&reason=c",
       true,
       {R"(browser:grab-cancel:t1 "a b!")"},
       ""},
      {"quillop-internal://grab-cancel/op1?why=x", true, {R"(browser:grab-cancel:t1 "user")"}, ""},
      // The reason is forwarded as sent, but as text: bytes that are not UTF-8 would make the
      // event unreadable to every listener, so each ill-formed run decodes to U+FFFD, as the
      // form decoding of a query has it.
      {"quillop-internal://grab-cancel/op1?reason=a%FFb%E2%82%21%C3%A9",
       true,
       {"browser:grab-cancel:t1 \"a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD!\xC3\xA9\""},
       ""},
      {"quillop-internal://grab-result/op1",
       true,
       {},
       "[browser] grab-result parse failed for tab t1: "},
      {"quillop-internal://grab-result/op1?d=nope",
       true,
       {},
       "[browser] grab-result parse failed for tab t1: "},
      {"quillop-internal://grab-result/op1?d=%5B%5D",
       true,
       {R"(browser:grab-cancel:t1 "injection-failed")"},
       "[browser] grab-result rejected (invalid shape) for tab t1"},
      {"quillop-internal://grab-result/a%20b/c?d=" + empty_payload, true, {"opId:a%20b"}, ""},
      {"quillop-internal://grab-result?d=" + empty_payload, true, {"opId:"}, ""},
      // A number beyond the double range would reach the event as infinity, which is not
      // JSON: the message is refused as unreadable. One too small to tell from zero is read.
      {R"(quillop-internal://grab-result/op1?d=%7B%22page%22%3A%7B%22scrollX%22%3A1e400%7D%2C%22target%22%3A%7B%7D%7D)",
       true,
       {},
       "[browser] grab-result parse failed for tab t1: number out of range at line 1 column "},
      {R"(quillop-internal://grab-result/op1?d=%7B%22page%22%3A%7B%7D%2C%22target%22%3A%7B%22rectPage%22%3A%7B%22x%22%3A-1e999%7D%7D%7D)",
       true,
       {},
       "[browser] grab-result parse failed for tab t1: number out of range at line 1 column "},
      {R"(quillop-internal://grab-result/op1?d=%7B%22page%22%3A%7B%22scrollX%22%3A1e-400%7D%2C%22target%22%3A%7B%7D%7D)",
       true,
       {"opId:op1"},
       ""},
      {"quillop-internal://page-context/op?i=0&n=1&d=x", false, {}, ""},
      {"quillop-internal://grab-other/op", false, {}, ""},
      {"QUILLOP-INTERNAL://grab-cancel/op", false, {}, ""},
      {"https://grab-cancel/op", false, {}, ""},
      {"not a url", false, {}, ""},
  };
  for (auto const& c : cases) {
    test_support::LogCapture log;
    std::vector<std::string> events;
    browser::PaneChannel pane;
    pane.tab_id = "t1";
    pane.emit = [&](std::string name, json::value payload) {
      if (name == "browser:grab-result:t1") {
        // The payload itself is the clamp's, tested on its own; here its presence and the id.
        EXPECT_TRUE(payload.at("payload").is_object()) << c.url;
        // Whatever the page sent, the event must be JSON a listener can read back.
        auto const written = json::serialize(payload);
        boost::system::error_code error;
        (void)json::parse(written, error);
        EXPECT_FALSE(error) << c.url << ": " << written;
        EXPECT_EQ(written.find("Infinity"), std::string::npos) << c.url << ": " << written;
        events.push_back("opId:" + std::string(payload.at("opId").as_string()));
      } else {
        auto const written = json::serialize(payload);
        boost::system::error_code error;
        (void)json::parse(written, error);
        EXPECT_FALSE(error) << c.url << ": " << written;
        events.push_back(name + " " + written);
      }
    };
    EXPECT_EQ(handle_grab_navigation(pane, c.url), c.taken) << c.url;
    EXPECT_EQ(events, c.events) << c.url;
    if (c.warning.empty()) {
      EXPECT_EQ(log.count(log::LogLevel::warn, "[browser] grab-result"), 0U) << c.url;
    } else {
      EXPECT_EQ(log.count(log::LogLevel::warn, c.warning), 1U) << c.url;
    }
  }
}

}  // namespace
}  // namespace quillop::browser_grab::navigation
