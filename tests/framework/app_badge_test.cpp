// The launcher count and the text beside the tray icon as the headless backend keeps them,
// read back through `__shell.badge`.
#include "framework/app_badge.hpp"

#include "framework/app.hpp"
#include "framework/shell_controls.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>

namespace quillop::framework {
namespace {

namespace json = boost::json;

TEST(AppBadge, keeps_the_count_records_each_change_and_feeds_a_sink) {
  AppBadge badge;
  EXPECT_EQ(badge.count(), std::nullopt);
  badge.set_count(7u);
  std::vector<std::optional<std::uint32_t>> seen;
  badge.set_sink([&](std::optional<std::uint32_t> count) { seen.push_back(count); });
  // A sink starts from the count shown now.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], 7u);

  // Zero means no count, so 0 reads back as nullopt, while 100 and the largest 32-bit value are
  // kept uncapped.
  struct Case {
    std::optional<std::uint32_t> given;
    std::optional<std::uint32_t> shown;
  } const cases[] = {
      {0u, std::nullopt}, {100u, 100u}, {std::nullopt, std::nullopt}, {4294967295u, 4294967295u}};
  for (auto const& c : cases) {
    badge.set_count(c.given);
    EXPECT_EQ(badge.count(), c.shown);
    // Nothing waits here: the sink must have run by the time set_count returns.
    EXPECT_EQ(seen.back(), c.shown);
  }
  // The record keeps what was shown, not what was given, so 0 and nullopt both leave an empty
  // detail. Five set_count calls make five entries, the 7 from before the sink included; attaching
  // the sink adds none.
  EXPECT_EQ(
      json::serialize(badge.record().to_json()),
      R"([{"what":"count","detail":"7"},{"what":"count","detail":""},{"what":"count","detail":"100"},)"
      R"({"what":"count","detail":""},{"what":"count","detail":"4294967295"}])");
}

// Builds an App with the badge as a plugin and hands invocations straight to handle_shell_control,
// with no socket between. The test keeps its own share of the badge, so a count it sets shows in
// the next answer.
class ShellBadgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    builder.plugin(badge_);
    auto built = builder.build({.package = {"Quillop", "1.0", "test"},
                                .bridge_folder = {},
                                .log_folder = {},
                                .runtime = &runtime_});
    // A fatal failure here makes gtest skip the test body, so app_ is never used unset.
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }

  json::value badge_answer() {
    // Shared with the resolver's callback, so the promise outlives a set_value still finishing
    // when this function returns.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    Invocation invocation{
        .command = "__shell.badge",
        .payload = json::object(),
        .resolver = Resolver([promise](Answer given) { promise->set_value(std::move(given)); }),
        .window_label = "main"};
    EXPECT_TRUE(handle_shell_control(app_->handle(), invocation));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto given = answer.get();
    EXPECT_TRUE(given.ok);
    return given.value;
  }

  // Declared before app_, so it is destroyed after the App that was given its address.
  runtime::Runtime runtime_;
  std::shared_ptr<AppBadge> badge_ = std::make_shared<AppBadge>();
  std::unique_ptr<App> app_;
};

TEST_F(ShellBadgeTest, answers_the_count_the_tray_title_and_the_changes) {
  auto app = app_->handle();
  EXPECT_EQ(json::serialize(badge_answer()), R"({"count":null,"trayTitle":null,"changes":[]})");
  auto untitled = app.set_tray_title("3");
  ASSERT_FALSE(untitled);
  EXPECT_EQ(untitled.error(), "there is no tray");

  ASSERT_TRUE(app.create_tray({}));
  // A tray without a title answers an empty string; null is kept for having no tray.
  EXPECT_EQ(app.tray_title(), "");
  ASSERT_TRUE(app.set_tray_title("99+"));
  badge_->set_count(120u);
  // Only the count enters the changes; setting the title adds no entry.
  EXPECT_EQ(json::serialize(badge_answer()),
            R"({"count":120,"trayTitle":"99+","changes":[{"what":"count","detail":"120"}]})");
  ASSERT_TRUE(app.set_tray_title(""));
  badge_->set_count(0u);
  EXPECT_EQ(json::serialize(badge_answer().at("count")), "null");
  EXPECT_EQ(badge_answer().at("trayTitle"), "");
}

}  // namespace
}  // namespace quillop::framework
