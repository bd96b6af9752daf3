// Reassembling page extractions: the collector on a manual clock, and the frame handler as
// the pane's guard calls it.
#include "browser/page_context.hpp"
#include "runtime/clock.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <variant>
#include <vector>

namespace quillop::browser {
namespace {

namespace json = boost::json;

struct Emitted {
  std::string name;
  json::value payload;
};

class PageContextTest : public ::testing::Test {
 protected:
  runtime::ManualClock clock;
  PageContextCollector collector{clock};
  std::vector<Emitted> emitted;
  EmitEvent emit = [this](std::string name, json::value payload) { emitted.push_back({std::move(name), std::move(payload)}); };

  void frame(std::string const& url) { handle_page_context_frame(collector, emit, url); }
};

TEST_F(PageContextTest, frames_complete_in_any_order_and_refused_ones_change_nothing) {
  collector.begin("op1", "t1");
  EXPECT_TRUE(std::holds_alternative<PageContextRejected>(collector.collect("op1", 2, 2, "x")));   // index not below n
  EXPECT_TRUE(std::holds_alternative<PageContextRejected>(collector.collect("op1", 0, 0, "x")));   // n = 0
  EXPECT_TRUE(std::holds_alternative<PageContextRejected>(collector.collect("op1", 0, 26, "x")));  // n over 25
  EXPECT_TRUE(std::holds_alternative<PageContextRejected>(collector.collect("other", 0, 1, "x")));  // never begun
  EXPECT_TRUE(std::holds_alternative<PageContextPending>(collector.collect("op1", 1, 2, "lo\"}")));
  EXPECT_TRUE(std::holds_alternative<PageContextRejected>(collector.collect("op1", 1, 2, "again")));  // repeated
  EXPECT_TRUE(std::holds_alternative<PageContextRejected>(collector.collect("op1", 0, 3, "x")));      // other n
  auto outcome = collector.collect("op1", 0, 2, "{\"a\":\"hel");
  auto* complete = std::get_if<PageContextComplete>(&outcome);
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->text, "{\"a\":\"hello\"}");
  EXPECT_EQ(complete->tab_id, "t1");
  EXPECT_EQ(collector.pending(), 0U);
  EXPECT_TRUE(std::holds_alternative<PageContextRejected>(collector.collect("op1", 0, 2, "x")));
}

TEST_F(PageContextTest, an_extraction_expires_sixty_seconds_after_it_began) {
  collector.begin("op", "t1");
  clock.advance(std::chrono::milliseconds(59'999));
  EXPECT_TRUE(std::holds_alternative<PageContextPending>(collector.collect("op", 0, 2, "a")));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(std::holds_alternative<PageContextRejected>(collector.collect("op", 1, 2, "b")));
  EXPECT_EQ(collector.pending(), 0U);
  // A second begin restarts: the slots filed before are gone.
  collector.begin("again", "t1");
  EXPECT_TRUE(std::holds_alternative<PageContextPending>(collector.collect("again", 0, 2, "a")));
  collector.begin("again", "t2");
  EXPECT_TRUE(std::holds_alternative<PageContextPending>(collector.collect("again", 1, 3, "b")));
}

TEST_F(PageContextTest, a_text_over_the_budget_completes_with_the_budget_error) {
  collector.begin("op", "t1");
  std::string const half(100'000, 'x');
  EXPECT_TRUE(std::holds_alternative<PageContextPending>(collector.collect("op", 0, 2, half)));
  auto outcome = collector.collect("op", 1, 2, half + "y");
  auto* over = std::get_if<PageContextOverBudget>(&outcome);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->error, "page context exceeded the 200KB budget");
  collector.begin("exact", "t1");
  EXPECT_TRUE(std::holds_alternative<PageContextPending>(collector.collect("exact", 0, 2, half)));
  EXPECT_TRUE(std::holds_alternative<PageContextComplete>(collector.collect("exact", 1, 2, half)));
}

TEST_F(PageContextTest, the_handler_emits_the_page_object_with_sorted_keys_and_the_operation_id) {
  collector.begin("op-1", "t1");
  frame("quillop-internal://page-context/op-1?i=1&n=2&d=" "%22opId%22%3A%22theirs%22%7D");
  EXPECT_TRUE(emitted.empty());
  frame("quillop-internal://page-context/op-1?i=0&n=2&d=%7B%22url%22%3A%22u%22%2C%22ok%22%3Atrue%2C");
  ASSERT_EQ(emitted.size(), 1U);
  EXPECT_EQ(emitted[0].name, "browser:page-context:t1");
  EXPECT_EQ(json::serialize(emitted[0].payload), R"({"ok":true,"opId":"op-1","url":"u"})");
}

TEST_F(PageContextTest, the_handler_reports_bad_payloads_and_drops_bad_frames) {
  test_support::LogCapture log;
  collector.begin("op", "t1");
  frame("quillop-internal://page-context/op?i=0&n=1&d=not+json");
  ASSERT_EQ(emitted.size(), 1U);
  auto const& payload = emitted[0].payload.as_object();
  EXPECT_EQ(payload.at("ok"), false);
  EXPECT_EQ(payload.at("opId"), "op");
  EXPECT_TRUE(std::string(payload.at("error").as_string()).starts_with("invalid extraction payload: ")) << payload;

  // A valid JSON value that is no object goes out unchanged.
  collector.begin("arr", "t1");
  frame("quillop-internal://page-context/arr?n=1&i=0&d=%5B1%2C2%5D");
  ASSERT_EQ(emitted.size(), 2U);
  EXPECT_EQ(json::serialize(emitted[1].payload), "[1,2]");

  collector.begin("drop", "t1");
  std::string const long_id(65, 'a');
  collector.begin(long_id, "t1");
  for (auto const* url : {"quillop-internal://page-context/drop?i=0&n=26&d=x",
                          "quillop-internal://page-context/drop?i=-0&n=1&d=x",
                          "quillop-internal://page-context/drop?i=0&n=1",
                          "quillop-internal://page-context/drop?i=&n=1&d=x",
                          "quillop-internal://page-context/drop?i=0&n=99999999999999999999&d=x"})
    frame(url);
  EXPECT_EQ(emitted.size(), 2U);
  EXPECT_FALSE(log.contains("page-context frame with invalid opId dropped"));
  frame("quillop-internal://page-context/" + long_id + "?i=0&n=1&d=%7B%7D");
  frame("quillop-internal://page-context/?i=0&n=1&d=%7B%7D");
  frame("quillop-internal://page-context/a%27b?i=0&n=1&d=%7B%7D");
  EXPECT_EQ(emitted.size(), 2U);
  EXPECT_EQ(log.count(log::LogLevel::warn, "[browser] page-context frame with invalid opId dropped"), 3U);

  // The last occurrence of a key decides; an encoded "+" counts as a sign.
  frame("quillop-internal://page-context/drop?i=5&i=%2B0&n=1&d=x&d=%7B%7D");
  ASSERT_EQ(emitted.size(), 3U);
  EXPECT_EQ(json::serialize(emitted[2].payload), R"({"opId":"drop"})");
}

}  // namespace
}  // namespace quillop::browser
