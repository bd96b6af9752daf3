#include "net/litellm_cache.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quillop::net::litellm_cache {
namespace {

using namespace std::chrono_literals;
using test_support::answering;
using test_support::FakeOrigin;

constexpr std::uint64_t kNowSecs = 1'700'000'000;  // the manual clock's wall-clock start

class PriceCacheTest : public ::testing::Test {
 protected:
  explicit PriceCacheTest() = default;

  std::filesystem::path cache() const { return home_.path() / ".quillop" / "cache"; }
  std::filesystem::path data() const { return cache() / std::string(kDataFileName); }
  std::filesystem::path meta() const { return cache() / std::string(kMetaFileName); }
  void put(std::filesystem::path const& path, std::string const& text) {
    std::filesystem::create_directories(path.parent_path());
    test_support::write_file(path, text);
  }
  void put_config(std::string const& text) { put(home_.path() / ".quillop" / "config.json", text); }

  CacheContext context(FakeOrigin const& origin) {
    return CacheContext{.client = client_,
                        .clock = clock_,
                        .timings = Timings{},
                        .url = origin.url("/prices.json"),
                        .home = home_.path(),
                        .general_proxy = nullptr};
  }
  std::expected<RefreshOutcome, std::string> refresh(FakeOrigin const& origin) {
    return runtime_.block_on(refresh_once(context(origin)));
  }

  test_support::ScratchDir home_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  HttpClient client_{runtime_.io_context()};
};

TEST(PriceCacheSwitch, only_a_false_boolean_turns_the_refresh_off) {
  struct Case {
    std::string_view config;
    bool enabled;
  };
  Case const cases[] = {
      {R"({"liteLLMModelDataRefresh": false})", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"liteLLMModelDataRefresh\":false,\"other\":1}", false},
      {R"({"liteLLMModelDataRefresh": true})", true},
      {R"({"liteLLMModelDataRefresh": null})", true},
      {R"({"liteLLMModelDataRefresh": "false"})", true},
      {R"({"liteLLMModelDataRefresh": false, "liteLLMModelDataRefresh": false})", true},
      {R"({"theme": "dark"})", true},
      {"not json", true},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_enabled_flag(c.config), c.enabled) << c.config;
  EXPECT_TRUE(is_enabled(std::nullopt));
}

TEST(PriceCacheMeta, reads_every_accepted_form_and_writes_the_compact_one) {
  struct Case {
    std::string_view text;
    std::optional<CacheMeta> meta;
  };
  Case const cases[] = {
      {R"({"etag":"\"abc\"","fetched_at_secs":7})", CacheMeta{"\"abc\"", 7}},
      {R"({"fetched_at_secs": 5})", CacheMeta{std::nullopt, 5}},
      {R"({"fetched_at_secs": 5, "etag": null, "extra": true})", CacheMeta{std::nullopt, 5}},
      {R"(["W/\"x\"", 9])", CacheMeta{"W/\"x\"", 9}},
      {"\xEF\xBB\xBF{}", CacheMeta{std::nullopt, 0}},
      {R"({"etag":"a","etag":"b"})", std::nullopt},
      {R"({"fetched_at_secs": -1})", std::nullopt},
      {"{", std::nullopt},
  };
  test_support::ScratchDir scratch;
  for (auto const& c : cases) {
    test_support::write_file(scratch / "m", std::string(c.text));
    EXPECT_EQ(read_meta(scratch / "m"), c.meta) << c.text;
  }
  EXPECT_EQ(read_meta(scratch / "missing"), std::nullopt);
  EXPECT_EQ(meta_text({std::nullopt, 12}), R"({"etag":null,"fetched_at_secs":12})");
  ASSERT_TRUE(write_meta(scratch / "m", {"\"t\"", 3}).has_value());
  EXPECT_EQ(test_support::read_file(scratch / "m"), R"({"etag":"\"t\"","fetched_at_secs":3})");
}

TEST_F(PriceCacheTest, a_switched_off_refresh_touches_no_file) {
  FakeOrigin origin(answering({.body = "{}"}));
  put_config(R"({"liteLLMModelDataRefresh": false})");
  EXPECT_EQ(refresh(origin), RefreshOutcome::Disabled);
  EXPECT_FALSE(std::filesystem::exists(cache()));
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(PriceCacheTest, a_download_stores_the_body_and_its_tag_and_the_next_one_is_conditional) {
  FakeOrigin origin([](FakeOrigin::Seen const& seen) -> FakeOrigin::Reply {
    if (seen.header("If-None-Match") == "\"v1\"") return {.status = 304};
    return {.headers = {{"ETag", "\"v1\""}}, .body = R"({"gpt":{"input_cost_per_token":1}})"};
  });
  test_support::LogCapture log;
  EXPECT_EQ(refresh(origin), RefreshOutcome::Updated);
  EXPECT_EQ(test_support::read_file(data()), R"({"gpt":{"input_cost_per_token":1}})");
  EXPECT_EQ(read_meta(meta()), (CacheMeta{"\"v1\"", kNowSecs}));
  EXPECT_TRUE(log.contains(
      fmt::format("[litellm] cache updated ({} bytes)", test_support::read_file(data()).size())));
  auto first = origin.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header("User-Agent"), "Quillop/1.25.3");
  EXPECT_FALSE(first[0].has_header("If-None-Match"));

  clock_.advance(std::chrono::seconds(kThrottleSeconds));
  EXPECT_EQ(refresh(origin), RefreshOutcome::NotModified);
  EXPECT_EQ(test_support::read_file(data()), R"({"gpt":{"input_cost_per_token":1}})");
  EXPECT_EQ(read_meta(meta()), (CacheMeta{"\"v1\"", kNowSecs + kThrottleSeconds}));
}

TEST_F(PriceCacheTest, the_throttle_holds_only_within_an_hour_of_now_on_either_side) {
  struct Case {
    std::int64_t offset_secs;  // of "fetched_at_secs" from now
    bool downloads;
  };
  Case const cases[] = {
      {-1800, false}, {-3600, true}, {-3599, false},
      {1800, false},  {3600, true},  {86'400 * 365, true},
  };
  for (auto const& c : cases) {
    FakeOrigin origin(answering({.body = "[]"}));
    put(meta(),
        meta_text({std::nullopt, static_cast<std::uint64_t>(static_cast<std::int64_t>(kNowSecs) +
                                                            c.offset_secs)}));
    EXPECT_EQ(refresh(origin), c.downloads ? RefreshOutcome::Updated : RefreshOutcome::Throttled)
        << c.offset_secs;
    EXPECT_EQ(origin.requests().size(), c.downloads ? 1u : 0u) << c.offset_secs;
  }
  FakeOrigin origin(answering({.body = "[]"}));
  put(meta(), R"({"fetched_at_secs":0})");
  EXPECT_EQ(refresh(origin), RefreshOutcome::Updated);
}

TEST_F(PriceCacheTest, a_tag_without_a_data_file_sends_no_condition) {
  FakeOrigin origin(answering({.body = "{}"}));
  put(meta(), R"({"etag":"\"old\"","fetched_at_secs":0})");
  EXPECT_EQ(refresh(origin), RefreshOutcome::Updated);
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_FALSE(origin.requests()[0].has_header("If-None-Match"));
  EXPECT_EQ(read_meta(meta()), (CacheMeta{std::nullopt, kNowSecs}));
}

TEST_F(PriceCacheTest, a_failed_download_keeps_the_old_table_and_stamps_the_old_tag_with_now) {
  struct Case {
    std::string name;
    FakeOrigin::Reply reply;
    std::string error_prefix;
  };
  std::vector<Case> const cases = {
      {"html", {.body = "<html>"}, "upstream returned non-JSON: "},
      {"server error", {.status = 503, .body = "busy"}, "upstream HTTP 503 Service Unavailable"},
      {"not found", {.status = 404}, "upstream HTTP 404 Not Found"},
      {"undeclared oversize",
       {.headers = {{"Transfer-Encoding", "chunked"}}, .body = ""},
       "oversize body: exceeds 25165824 bytes"},
  };
  for (auto const& c : cases) {
    FakeOrigin::Reply reply = c.reply;
    if (c.name == "undeclared oversize") {
      std::string const piece(1 << 20, ' ');
      for (std::size_t sent = 0; sent <= kMaxBodyBytes; sent += piece.size())
        reply.body += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      reply.body += "0\r\n\r\n";
    }
    FakeOrigin origin(answering(reply));
    put(data(), "[1]");
    put(meta(), R"({"etag":"\"old\"","fetched_at_secs":0})");
    test_support::LogCapture log;
    auto outcome = refresh(origin);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_TRUE(outcome.error().starts_with(c.error_prefix)) << c.name << ": " << outcome.error();
    EXPECT_EQ(test_support::read_file(data()), "[1]") << c.name;
    EXPECT_EQ(read_meta(meta()), (CacheMeta{"\"old\"", kNowSecs})) << c.name;
  }
}

TEST_F(PriceCacheTest, a_declared_length_over_the_cap_fails_before_the_body_is_read) {
  // The origin declares one byte more than the cap and sends a short body: a reader that
  // waited for the body would fail on its end instead.
  FakeOrigin origin(answering(
      {.headers = {{"Content-Length", std::to_string(kMaxBodyBytes + 1)}}, .body = "{}"}));
  auto outcome = refresh(origin);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "oversize body: content-length 25165825 > 25165824");
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(PriceCacheTest, a_body_of_exactly_the_cap_is_accepted) {
  std::string body = "\"" + std::string(kMaxBodyBytes - 2, 'a') + "\"";
  FakeOrigin origin(answering({.body = body}));
  EXPECT_EQ(refresh(origin), RefreshOutcome::Updated);
  EXPECT_EQ(std::filesystem::file_size(data()), kMaxBodyBytes);
}

TEST_F(PriceCacheTest, an_unreachable_table_fails_as_a_request_and_starts_the_throttle) {
  std::string url;
  {
    FakeOrigin gone(answering({}));
    url = gone.url("/prices.json");
  }
  FakeOrigin unused(answering({}));
  auto ctx = context(unused);
  ctx.url = url;
  auto outcome = runtime_.block_on(refresh_once(ctx));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("request failed: ")) << outcome.error();
  EXPECT_EQ(read_meta(meta()), (CacheMeta{std::nullopt, kNowSecs}));
  EXPECT_EQ(runtime_.block_on(refresh_once(ctx)), RefreshOutcome::Throttled);
}

TEST_F(PriceCacheTest, without_a_home_every_refresh_fails) {
  FakeOrigin origin(answering({}));
  auto ctx = context(origin);
  ctx.home = std::nullopt;
  auto outcome = runtime_.block_on(refresh_once(ctx));
  EXPECT_EQ(outcome, std::unexpected(std::string("Cannot determine home directory")));
}

TEST_F(PriceCacheTest, the_task_waits_its_first_pause_then_refreshes_once_a_period) {
  std::atomic<int> served = 0;
  FakeOrigin origin([&served](FakeOrigin::Seen const&) -> FakeOrigin::Reply {
    ++served;
    return {.body = "{}"};
  });
  test_support::LogCapture log;
  auto task = runtime_.spawn(start_periodic_refresh(context(origin)));
  auto wait_for_sleeper = [this] {
    for (int i = 0; i < 2000 && clock_.sleeper_count() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(clock_.sleeper_count(), 1u);
  };
  wait_for_sleeper();
  clock_.advance(89s);
  EXPECT_EQ(served.load(), 0);
  clock_.advance(1s);
  ASSERT_TRUE(log.wait_for("[litellm] refresh: Updated"));
  wait_for_sleeper();
  clock_.advance(24h - 1s);
  EXPECT_EQ(served.load(), 1);
  clock_.advance(1s);
  ASSERT_TRUE(log.wait_for(log::LogLevel::info, "[litellm] refresh: ", 10s, 2));
  EXPECT_EQ(served.load(), 2);
  task.abort();
}

}  // namespace
}  // namespace quillop::net::litellm_cache
