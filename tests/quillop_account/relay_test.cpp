/*
 * Checks when a cached relay token is served, when a new one is minted, and how parallel lookups,
 * failed mints, invalidation and sign-out affect the cache; two further tests cover the relay
 * address and the reading of expiry times. Expiry is driven by a manual clock, either by storing
 * an entry with a chosen lifetime or by advancing the clock. Tests use store() and entry() to set
 * and inspect the cache, and resolve() for the lookup under test. Where order matters, a test
 * waits until the fake has recorded the first mint before it spawns the competing tasks.
 */
#include "quillop_account/relay.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "support/scoped_variable.hpp"

namespace quillop::quillop_account {
namespace {

using boost::json::object;
using test_support::FakeAccountService;

// Whole seconds, the unit of an entry's expires_at; 1999 ms count as 1.
std::int64_t seconds_of(std::chrono::milliseconds system_now) { return system_now.count() / 1000; }

class RelayCacheTest : public AccountFixture {
 protected:
  std::int64_t now_seconds() const { return seconds_of(clock_.system_now()); }

  std::expected<std::string, AccountError> resolve() { return run(relay_->resolve(*manager())); }

  std::optional<relay::RelayTokenCache::Entry> entry() { return run(relay_->entry()); }

  // Counts mint requests received, including those answered with an error, since the start of the
  // test. Compare differences or running totals.
  std::size_t mints() const { return fake_.requests_to("POST /v1/relay/tokens").size(); }

  // Waits for the fake (another process) to have received `count` mints.
  bool mints_reach(std::size_t count) const {
    // Real time on purpose: the manual clock stands still until a test advances it, so a deadline
    // on it would never pass. The thirty seconds are only a limit; the loop ends as soon as the
    // count is reached.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (mints() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// The comparison is strict: 121 seconds left serve the cached token, exactly 120 already mint.
TEST_F(RelayCacheTest, a_token_is_served_while_more_than_two_minutes_remain_and_minted_otherwise) {
  sign_in();
  struct Case {
    std::string name;
    std::int64_t left;  // seconds the cached entry has to live
    bool minted;
  };
  Case const cases[] = {
      {"121 s left", 121, false},
      {"an hour left", 3600, false},
      {"exactly 120 s left", 120, true},
      {"119 s left", 119, true},
      {"expired", -5, true},
  };
  for (auto const& c : cases) {
    // Overwrites whatever the previous row left or minted, so the rows do not depend on each
    // other.
    run(relay_->store({.token = "cached-" + c.name, .expires_at = now_seconds() + c.left}));
    auto const before = mints();
    auto const token = resolve();
    ASSERT_TRUE(token) << c.name << ": " << token.error().message;
    EXPECT_EQ(mints() - before, c.minted ? 1u : 0u) << c.name;
    if (!c.minted) {
      EXPECT_EQ(*token, "cached-" + c.name);
      continue;
    }
    EXPECT_TRUE(token->starts_with("relay-")) << c.name;
    auto const stored = entry();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, *token);
    // The fake's expiry is ten minutes after its own clock, which the manual clock started at.
    EXPECT_NEAR(static_cast<double>(stored->expires_at - now_seconds()), 600.0, 60.0) << c.name;
  }
  auto const mint = fake_.requests_to("POST /v1/relay/tokens").back();
  EXPECT_EQ(FakeAccountService::body_of(mint), (object{{"deviceId", "device-1"}}));
  auto const access = run(manager()->cached_access());
  ASSERT_TRUE(access);
  EXPECT_EQ(mint.at("authorization").as_string(), "Bearer " + access->token);
}

TEST_F(RelayCacheTest, a_mint_without_an_expiry_lives_1800_seconds_on_the_manual_clock) {
  sign_in();
  // A null lifetime makes the fake leave out the expiry. The fallback then counts from the manual
  // clock, which allows an exact comparison where the test above needs a tolerance.
  fake_.script(object{{"relayTokenTtlSeconds", nullptr}});
  auto const first = resolve();
  ASSERT_TRUE(first);
  auto const stored = entry();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->expires_at, now_seconds() + 1800);

  clock_.advance(std::chrono::seconds(1679));  // 121 s left
  auto const reused = resolve();
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *first);
  EXPECT_EQ(mints(), 1u);

  clock_.advance(std::chrono::seconds(1));  // 120 s left
  auto const fresh = resolve();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(mints(), 2u);
}

// A failed mint neither hands out the expired token nor clears it: the caller gets the error and
// the entry stays. Code and message come from the answer's body, the status from the HTTP answer.
TEST_F(RelayCacheTest, a_failed_mint_answers_its_error_and_keeps_an_expired_entry) {
  sign_in();
  fake_.script(object{
      {"routes", object{{"POST /v1/relay/tokens",
                         boost::json::array{object{{"status", 503},
                                                   {"body", object{{"error", object{{"code", "quota_exceeded"},
                                                                                    {"message", "relay busy"}}}}}}}}}}});
  run(relay_->store({.token = "old", .expires_at = now_seconds() - 10}));
  auto const failed = resolve();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, AccountErrorCode::quota_exceeded);
  EXPECT_EQ(failed.error().message, "relay busy");
  EXPECT_EQ(failed.error().http_status, 503);
  auto const kept = entry();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, "old");

  // An answer without a token is no token either.
  fake_.script(object{{"routes", object{{"POST /v1/relay/tokens", boost::json::array{object{
                                                                        {"status", 200},
                                                                        {"body", object{{"tokenId", "x"}}}}}}}}});
  auto const unreadable = resolve();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, AccountErrorCode::invalid_response);
  EXPECT_EQ(entry()->token, "old");
}

TEST_F(RelayCacheTest, a_mint_whose_expiry_lies_centuries_back_is_never_handed_out_again) {
  sign_in();
  fake_.script(object{{"routes", object{{"POST /v1/relay/tokens",
                                         boost::json::array{object{{"status", 200},
                                                                   {"body", object{{"token", "long-expired"},
                                                                                   {"expiresAt", "1600-01-01T00:00:00Z"}}}}}}}}});
  // The caller that minted receives the token even though it is already expired, but the next
  // lookup does not accept the stored entry. Hence the mint count equals the lookup number.
  for (int lookup = 1; lookup <= 2; ++lookup) {
    auto const token = resolve();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(mints(), static_cast<std::size_t>(lookup)) << "lookup " << lookup;
  }
  auto const stored = entry();
  ASSERT_TRUE(stored);
  // The seconds are stored as they are. In nanoseconds the value would be about -1.17e19, below
  // the 64-bit minimum of about -9.22e18, and wrapping round would give a time in the 2180s, which
  // would make the token look valid.
  EXPECT_EQ(stored->expires_at, -11'676'096'000);
}

// The lookups run as separate tasks. The first to find the cache empty mints, and the others have
// to wait for its result instead of minting too.
TEST_F(RelayCacheTest, twenty_callers_with_an_empty_cache_share_one_mint) {
  sign_in();
  std::vector<runtime::JoinHandle<std::expected<std::string, AccountError>>> callers;
  for (int i = 0; i < 20; ++i) callers.push_back(runtime_.spawn(relay_->resolve(*manager())));
  std::set<std::string> tokens;
  for (auto& caller : callers) {
    // The result has two levels: the outer one is the outcome of the task, the inner one that of
    // the lookup. Both are checked before the token is read.
    auto token = run(caller.join());
    ASSERT_TRUE(token);
    ASSERT_TRUE(*token) << token->error().message;
    tokens.insert(**token);
  }
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(mints(), 1u);
}

TEST_F(RelayCacheTest, callers_behind_a_failed_mint_mint_once_more_and_share_what_that_mint_gave) {
  sign_in();
  // The first mint fails after a while, so the other callers are waiting when it ends; the
  // fake mints normally afterwards.
  fake_.script(object{
      {"thenOwn", true},
      {"routes", object{{"POST /v1/relay/tokens",
                         boost::json::array{object{{"status", 503},
                                                   {"delayMs", 300},
                                                   {"body", object{{"error", object{{"code", "quota_exceeded"},
                                                                                    {"message", "relay busy"}}}}}}}}}}});
  std::vector<runtime::JoinHandle<std::expected<std::string, AccountError>>> callers;
  auto first = runtime_.spawn(relay_->resolve(*manager()));
  // Makes sure that the first lookup owns the failing mint. The others are spawned while that
  // answer is still being delayed.
  ASSERT_TRUE(mints_reach(1));
  for (int i = 0; i < 10; ++i) callers.push_back(runtime_.spawn(relay_->resolve(*manager())));
  auto failed = run(first.join());
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().code, AccountErrorCode::quota_exceeded);
  std::set<std::string> tokens;
  for (auto& caller : callers) {
    auto token = run(caller.join());
    ASSERT_TRUE(token);
    ASSERT_TRUE(*token) << token->error().message;
    tokens.insert(**token);
  }
  EXPECT_EQ(tokens.size(), 1u);
  // The failure goes only to the caller whose mint it was. The first waiter after it finds the
  // cache still empty and mints; the other nine find that token: 1 + 1 = 2.
  EXPECT_EQ(mints(), 2u);
  ASSERT_TRUE(entry());
  EXPECT_EQ(entry()->token, *tokens.begin());
}

TEST_F(RelayCacheTest, callers_waiting_behind_a_mint_and_an_invalidation_are_all_answered) {
  sign_in();
  fake_.script(object{{"relayTokenDelayMs", 300}});
  auto minting = runtime_.spawn(relay_->resolve(*manager()));
  ASSERT_TRUE(mints_reach(1));
  auto invalidating = runtime_.spawn(relay_->invalidate());
  std::vector<runtime::JoinHandle<std::expected<std::string, AccountError>>> callers;
  for (int i = 0; i < 10; ++i) callers.push_back(runtime_.spawn(relay_->resolve(*manager())));
  auto minted = run(minting.join());
  ASSERT_TRUE(minted);
  ASSERT_TRUE(*minted);
  ASSERT_TRUE(run(invalidating.join()));
  // Each waiter is woken by the release before it (the mint's, the invalidation's): none is
  // left waiting. Those that looked before the invalidation ran got the first token, the
  // rest one later mint.
  std::set<std::string> tokens;
  for (auto& caller : callers) {
    auto token = run(caller.join());
    ASSERT_TRUE(token);
    ASSERT_TRUE(*token) << token->error().message;
    tokens.insert(**token);
  }
  // The order in which the lookups and the invalidation get their turn is not fixed, so these are
  // bounds. If all lookups come first, there is one mint and no later token (0 <= 0); otherwise
  // there are two mints and one later token (1 <= 1).
  EXPECT_LE(mints(), 2u);
  auto const later = tokens.size() - (tokens.contains(**minted) ? 1u : 0u);
  EXPECT_LE(later, mints() - 1);
}

// If the invalidation cleared the cache at once, the mint in flight would store its token
// afterwards and the entry would survive. It waits instead, and the minting caller still receives
// its token.
TEST_F(RelayCacheTest, an_invalidation_waits_for_the_mint_in_flight_and_removes_what_it_stored) {
  sign_in();
  fake_.script(object{{"relayTokenDelayMs", 400}});
  auto minting = runtime_.spawn(relay_->resolve(*manager()));
  ASSERT_TRUE(mints_reach(1));
  auto invalidating = runtime_.spawn(relay_->invalidate());
  auto minted = run(minting.join());
  ASSERT_TRUE(minted);
  ASSERT_TRUE(*minted);
  ASSERT_TRUE(run(invalidating.join()));
  EXPECT_FALSE(entry());
}

TEST_F(RelayCacheTest, after_sign_out_the_next_lookup_mints_and_without_a_session_fails_leaving_it_empty) {
  sign_in();
  // Two hours left is far above the limit, so only the sign-out can be the reason why this token
  // is no longer served.
  run(relay_->store({.token = "hours-left", .expires_at = now_seconds() + 7200}));
  auto const signed_out = run(manager()->logout());
  ASSERT_TRUE(signed_out);
  EXPECT_FALSE(entry());
  auto const refused = resolve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AccountErrorCode::auth_required);
  EXPECT_FALSE(entry());
  // The lookup without a session fails before it sends a mint request.
  EXPECT_EQ(mints(), 0u);
}

// The address is taken when the manager is made, so the second value of the variable has no effect
// on it. The configured URL ends in "/", yet the result has a single slash before "relay".
TEST_F(RelayCacheTest, the_relay_address_is_the_managers_own_host_whatever_the_configuration_says_later) {
  test_support::ScopedVariable configured("QUILLOP_API_BASE_URL", fake_.base_url() + "/");
  QuillopAccountService service(ServiceContext{
      .runtime = &runtime_, .clock = &clock_, .http = http_, .outside = {}, .timings = short_timings(),
      .store_path = store_file()});
  auto const made = service.manager();
  ASSERT_TRUE(made);
  test_support::ScopedVariable changed("QUILLOP_API_BASE_URL", "https://other.example.test");
  EXPECT_EQ(relay::relay_anthropic_base_url(**made), fake_.base_url() + "/relay/anthropic");
}

// The offset is taken out to reach UTC: +08:00 subtracts 8 * 3600 seconds, -01:30 adds 5400.
// Surrounding white space is ignored. A date without a time, other text, blanks and an absent
// value all give now + 1800.
TEST(RelayExpiry, times_are_read_in_utc_seconds_and_anything_else_is_half_an_hour_from_now) {
  std::int64_t const now = 1'700'000'000;
  std::int64_t const noon_z = 1'893'499'200;  // 2030-01-01T12:00:00Z
  struct Case {
    std::optional<std::string> text;
    std::int64_t expected;
  };
  // Fractions are rounded down, not toward zero, which matters before 1970: half a second before
  // the epoch is -1, not 0. In the same way 1600-01-01T00:00:00.75+01:00 is -11,676,099,599.25 and
  // gives -11,676,099,600.
  Case const cases[] = {
      {"2030-01-01T12:00:00Z", noon_z},
      {"2030-01-01T12:00:00+08:00", noon_z - 8 * 3600},
      {"2030-01-01T12:00:00-01:30", noon_z + 5400},
      {"  2030-01-01T12:00:00.999Z \n", noon_z},
      {"1969-12-31T23:59:59.5Z", -1},
      // Times an RFC 3339 text can name beyond the nanosecond clock's years (1677 to 2262).
      {"1600-01-01T00:00:00Z", -11'676'096'000},
      {"1600-01-01T00:00:00.75+01:00", -11'676'099'600},
      {"2300-01-01T00:00:00Z", 10'413'792'000},
      {"9999-12-31T23:59:59Z", 253'402'300'799},
      {"2030-01-01", now + 1800},
      {"tomorrow", now + 1800},
      {"", now + 1800},
      {"   ", now + 1800},
      {std::nullopt, now + 1800},
  };
  for (auto const& c : cases) {
    // An absent text must stay absent and not turn into an empty one. The view points into the
    // row, which outlives the call.
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    EXPECT_EQ(relay::parse_expiry(text, now), c.expected) << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace quillop::quillop_account
