// Bearers from the stored grant: the refresh rule and the version steps as values, then the
// manager over the HTTPS fake on a manual clock: the unlocked common case, the refresh when
// due or forced, one refresh for concurrent callers, and what each refusal of the token
// endpoint leaves in the store.
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fs/file_io.hpp"
#include "fs/file_lock.hpp"
#include "grok_auth/grok_fixture.hpp"
#include "grok_auth/manager.hpp"
#include "grok_auth/oauth.hpp"
#include "support/fake_origin.hpp"
#include "support/scratch.hpp"

namespace quillop::grok_auth {
namespace {

using boost::json::object;

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// when this returns. Old content is replaced.
void write_text(std::filesystem::path const& path, std::string const& text) { std::ofstream(path) << text; }

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// The rows fit a threshold of a tenth of the lifetime, never below 30 seconds, capped at 120 up to
// a lifetime of 2700 and at 3600 above it. So 600 gives 60, 2700 gives 120 instead of 270, and
// 2701 jumps to 270.
TEST(GrokRefreshRule, thresholds_and_the_due_edge) {
  struct Case {
    std::int64_t lifetime;
    std::int64_t threshold;
  };
  Case const cases[] = {{0, 30},     {100, 30},   {300, 30},   {600, 60},    {1200, 120}, {2700, 120},
                        {2701, 270}, {3600, 360}, {36000, 3600}, {360000, 3600}, {-50, 30}};
  for (auto const& c : cases) {
    EXPECT_EQ(refresh_threshold_seconds(c.lifetime), c.threshold) << c.lifetime;
    GrokGrant grant;
    grant.issued_at = 1'000'000;
    grant.expires_at = 1'000'000 + c.lifetime;
    // A negative lifetime has no unsigned form, so expires_in stays empty for -50 and the lifetime
    // has to come from the two times.
    if (c.lifetime >= 0) grant.expires_in = static_cast<std::uint64_t>(c.lifetime);
    auto const expires = *grant.expires_at;
    // The edge belongs to the due side: for a lifetime of 3600 a grant with 360 seconds left is
    // refreshed, and one with 361 is not.
    EXPECT_TRUE(refresh_due(grant, expires - c.threshold)) << c.lifetime << ": remaining = threshold";
    EXPECT_FALSE(refresh_due(grant, expires - c.threshold - 1)) << c.lifetime << ": one second more";
    EXPECT_TRUE(refresh_due(grant, expires + 5)) << c.lifetime << ": expired";
  }
  // The lifetime comes from expiresIn first; without it (or beyond 2^63 - 1) from the times.
  GrokGrant by_times;
  // 2^63 does not fit a signed 64-bit number, so it is passed over. With issued_at left at its
  // default the times give a lifetime of 3600, hence the threshold of 360 below.
  by_times.expires_at = 3600;
  by_times.expires_in = std::uint64_t{1} << 63;
  EXPECT_TRUE(refresh_due(by_times, 3600 - 360));
  EXPECT_FALSE(refresh_due(by_times, 3600 - 361));
  // Without expires_at there is no moment to measure from, so the short expires_in of 10 does not
  // make the grant due at any time.
  GrokGrant never;
  never.expires_in = 10;
  EXPECT_FALSE(refresh_due(never, std::numeric_limits<std::int64_t>::max()));
}

// The new version is the larger of the stored next number and the previous version plus one, and
// the next number is one above that. From next 5 and previous 7 come 8 and 9; from 10 and 3 come
// 10 and 11. At the top of the range both stay at the maximum instead of wrapping to 0, which
// would make a new token look older than the one it replaces.
TEST(GrokRefreshRule, versions_rise_above_every_one_handed_out_and_saturate) {
  struct Case {
    std::uint64_t next, previous, version, after;
  };
  Case const cases[] = {{5, 7, 8, 9}, {10, 3, 10, 11}, {kMax, kMax, kMax, kMax}, {1, kMax, kMax, kMax},
                        {kMax, 2, kMax, kMax}};
  for (auto const& c : cases) {
    auto const step = next_credential_versions(c.next, c.previous);
    EXPECT_EQ(step.version, c.version) << c.next << "/" << c.previous;
    EXPECT_EQ(step.next, c.after) << c.next << "/" << c.previous;
  }
}

TEST(GrokBearerChecks, the_store_states_refuse_or_serve_by_purpose) {
  GrokGrant grant;
  grant.lineage = "L1";
  grant.access_token = "at";
  grant.refresh_token = "rt";
  grant.credential_version = 4;
  GrokCredentialStore verified{.grant = grant, .verified_at = "2026-01-01T00:00:00+00:00", .verification_state = "valid"};
  auto const execution = GrokBearerPurpose::execution();
  auto const verification = GrokBearerPurpose::verification("L1");
  struct Case {
    std::string name;
    GrokCredentialStore store;
    GrokBearerPurpose purpose;
    std::optional<std::string> refusal;
  };
  // Takes a copy of the verified store and changes only that, so the rows do not affect one
  // another.
  auto with = [&](auto change) {
    auto out = verified;
    change(out);
    return out;
  };
  auto const quarantined_error = GrokAuthError::http(GrokAuthErrorCode::entitlement_required, 403, "stored text", false);
  // Verification needs only a usable grant of the expected lineage, since it has to work before
  // the account is verified. Execution needs a verification time as well and a state that does not
  // close it: "rate_limited" and "network_error" pass, "validating" and "entitlement_required" do
  // not. A quarantined store answers its own recorded error if it has one, and a general text
  // otherwise.
  Case const cases[] = {
      {"verified, execution", verified, execution, std::nullopt},
      {"verified, verification", verified, verification, std::nullopt},
      {"no grant", GrokCredentialStore{}, verification, "请先登录 Grok 订阅账户"},
      {"quarantined without an error", with([](auto& s) { s.quarantined = true; }), verification,
       "Grok 登录已失效，请重新登录"},
      {"quarantined with its error", with([&](auto& s) { s.quarantined = true; s.last_auth_error = quarantined_error; }),
       execution, "stored text"},
      {"a blank access token", with([](auto& s) { s.grant->access_token = " \t"; }), verification,
       "Grok 登录凭据不完整，请重新登录"},
      {"a blank refresh token", with([](auto& s) { s.grant->refresh_token = ""; }), execution,
       "Grok 登录凭据不完整，请重新登录"},
      {"another lineage", verified, GrokBearerPurpose::verification(" L1"), "Grok 登录账户已变化，请重新验证"},
      {"validating, execution", with([](auto& s) { s.verification_state = "validating"; s.verified_at.reset(); }),
       execution, "Grok 订阅账户尚未通过模型验证"},
      {"validating, verification", with([](auto& s) { s.verification_state = "validating"; s.verified_at.reset(); }),
       verification, std::nullopt},
      {"entitlement_required, execution", with([](auto& s) { s.verification_state = "entitlement_required"; }),
       execution, "Grok 订阅账户尚未通过模型验证"},
      {"rate_limited, execution", with([](auto& s) { s.verification_state = "rate_limited"; }), execution,
       std::nullopt},
      {"network_error, execution", with([](auto& s) { s.verification_state = "network_error"; }), execution,
       std::nullopt},
      {"valid without a time", with([](auto& s) { s.verified_at.reset(); }), execution,
       "Grok 订阅账户尚未通过模型验证"},
  };
  for (auto const& c : cases) {
    auto const got = grant_for_purpose(c.store, c.purpose);
    if (c.refusal) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->get().access_token, c.store.grant->access_token) << c.name;
    }
  }
}

// Shared ground for the tests that go through the manager. A test seeds the store file, scripts
// the fake, moves the manual clock to the wanted distance from expiry, and then counts refresh
// requests and locked passes to see which path an answer took.
class GrokBearers : public GrokFixture {
 protected:
  // A verified grant of `lineage` "L1", tokens the fake accepts, issued now with `lifetime`.
  GrokCredentialStore seed(std::int64_t lifetime = 3600, std::uint64_t version = 7, std::uint64_t next = 8) {
    auto const now = std::chrono::floor<std::chrono::seconds>(clock_.system_now()).count();
    GrokCredentialStore record{
        .next_credential_version = next,
        .grant = GrokGrant{.lineage = "L1",
                           .access_token = "at-seed",
                           .refresh_token = "rt-seed",
                           .id_token = "id-seed",
                           .token_type = "Bearer",
                           .issued_at = now,
                           .expires_at = now + lifetime,
                           .expires_in = static_cast<std::uint64_t>(lifetime),
                           .credential_version = version,
                           .endpoints = {.authorization_endpoint = "https://auth.x.ai/oauth2/authorize",
                                         .token_endpoint = "https://auth.x.ai/oauth2/token?realm=cli"}},
        .account = GrokAccountSummary{.email = "user@x.test"},
        .verified_at = "2026-01-01T00:00:00+00:00",
        .verification_state = "valid"};
    EXPECT_TRUE(store::write_store_atomic(store_file(), record));
    // The record is handed back so that a test can alter a field and write the whole store again.
    return record;
  }

  // Keys in `extra` replace the base ones or add to them. A test that scripts only "refresh"
  // therefore keeps the seeded tokens accepted.
  void script(object extra = {}) {
    object base{{"accessTokens", boost::json::array{"at-seed"}}, {"refreshTokens", boost::json::array{"rt-seed"}}};
    for (auto const& [key, value] : extra) base[key] = value;
    fake_.script(base);
  }

  // The fake answers the refresh with `token` after `delay_ms`.
  void script_slow_refresh(int delay_ms, char const* token) {
    script(object{{"refresh", boost::json::array{object{{"status", 200},
                                                        {"delayMs", delay_ms},
                                                        {"body", object{{"access_token", token},
                                                                        {"expires_in", 3600}}}}}}});
  }

  // A plain request leaves `rejected` empty. A recovery quotes the version whose token was refused
  // and sets `force`, and it refreshes only if that version is still the stored one.
  std::expected<GrokBearer, GrokAuthError> resolve(GrokBearerPurpose purpose = GrokBearerPurpose::execution(),
                                                  std::optional<std::uint64_t> rejected = std::nullopt,
                                                  bool force = false) {
    auto held = manager();
    return run(held->resolve_bearer(std::move(purpose), rejected, force));
  }

  // Counts the token requests the fake has seen so far, so a test that loops over cases compares
  // with the count taken at the start of the round.
  std::size_t refreshes() const { return fake_.requests_to("POST /oauth2/token").size(); }

  using Calls = std::vector<runtime::JoinHandle<std::expected<GrokBearer, GrokAuthError>>>;
  // Joins every call: each must have been answered `token` at `version`.
  void expect_each_answered(Calls& calls, std::string const& token, std::uint64_t version) {
    // Two results are nested here: the outer one says whether the task ended with a value, the
    // inner one whether the manager gave a bearer. A failed ASSERT leaves only this helper, which
    // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    for (auto& call : calls) {
      auto const outcome = run(call.join());
      ASSERT_TRUE(outcome);
      ASSERT_TRUE(*outcome) << outcome->error().message;
      EXPECT_EQ((*outcome)->access_token, token);
      EXPECT_EQ((*outcome)->credential_version, version);
    }
  }

  // An absent file gives a marker text instead of a failure, so a before-and-after comparison also
  // notices a file that vanished or appeared.
  std::string file_text(std::filesystem::path const& path) const {
    auto text = fs::read_file(path);
    return text ? *text : std::string("<missing>");
  }
};

// With 3600 seconds left and a threshold of 360 nothing is due. Two signs show that the lock was
// not taken: the pass counter stays at 0, and the lock folder does not exist.
TEST_F(GrokBearers, a_fresh_grant_is_served_from_the_file_without_lock_or_network) {
  seed(3600);
  script();
  auto const bearer = resolve();
  ASSERT_TRUE(bearer) << bearer.error().message;
  EXPECT_EQ(bearer->access_token, "at-seed");
  EXPECT_EQ(bearer->credential_version, 7u);
  EXPECT_EQ(manager()->locked_passes(), 0u);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(store::auth_lock_path(store_file())));
}

// Guards against answers from an outdated copy. "at-next" is as long as "at-seed", so the file's
// size alone need not give the change away.
TEST_F(GrokBearers, each_store_written_in_this_process_is_what_the_next_request_gets) {
  script();
  struct Case {
    std::string name;
    std::function<void(GrokCredentialStore&)> change;
    std::string token;                 // empty: refused
    std::uint64_t version = 0;
    std::string_view refusal{};
  };
  std::vector<Case> const cases = {
      {"a new token of the same length under a new version",
       [](GrokCredentialStore& record) {
         record.grant->access_token = "at-next";
         record.grant->credential_version = 9;
       },
       "at-next", 9},
      {"quarantined", [](GrokCredentialStore& record) { record.quarantined = true; }, "", 0,
       "Grok 登录已失效，请重新登录"},
      {"verification withdrawn", [](GrokCredentialStore& record) { record.verification_state = "validating"; }, "", 0,
       "Grok 订阅账户尚未通过模型验证"},
  };
  for (auto const& c : cases) {
    auto record = seed(3600);
    // This request makes the manager read the seeded file first, so that anything it remembers is
    // out of date once the change is written.
    auto const first = resolve();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->access_token, "at-seed") << c.name;
    c.change(record);
    ASSERT_TRUE(store::write_store_atomic(store_file(), record)) << c.name;
    auto const next = resolve();
    if (c.token.empty()) {
      ASSERT_FALSE(next) << c.name;
      EXPECT_EQ(next.error().message, c.refusal) << c.name;
    } else {
      ASSERT_TRUE(next) << c.name << ": " << next.error().message;
      EXPECT_EQ(next->access_token, c.token) << c.name;
      EXPECT_EQ(next->credential_version, c.version) << c.name;
    }
  }
  // Neither the served nor the refused requests needed the lock, as the grant was never due.
  EXPECT_EQ(manager()->locked_passes(), 0u);
  EXPECT_TRUE(fake_.requests().empty());
}

// The seeded next number, 5, lies below the grant's version 7, so the new version must come from
// the grant: the larger of 5 and 7 + 1 is 8, and 9 is stored as next.
TEST_F(GrokBearers, a_grant_at_the_threshold_is_refreshed_once_and_stored_under_a_higher_version) {
  seed(3600, 7, 5);
  script();
  // Moves on 3239 of the 3600 seconds, which leaves 361; the single second added later brings it
  // to the threshold of 360.
  clock_.advance(std::chrono::seconds(3600 - 361));
  ASSERT_TRUE(resolve());
  EXPECT_EQ(refreshes(), 0u) << "one second above the threshold";
  clock_.advance(std::chrono::seconds(1));
  auto const bearer = resolve();
  ASSERT_TRUE(bearer) << bearer.error().message;
  EXPECT_EQ(bearer->access_token, "at-r1");
  EXPECT_EQ(bearer->credential_version, 8u);
  auto const requests = fake_.requests_to("POST /oauth2/token");
  ASSERT_EQ(requests.size(), 1u);
  // The query is part of the endpoint stored with the grant and has to survive into the refresh
  // request.
  EXPECT_EQ(requests[0].at("path"), "/oauth2/token?realm=cli");
  EXPECT_EQ(requests[0].at("body"), "grant_type=refresh_token&client_id=11111111-2222-4333-8444-555555555555&refresh_token=rt-seed");
  EXPECT_EQ(requests[0].at("accept"), "application/json");
  auto const record = stored();
  ASSERT_TRUE(record.grant);
  // Access and refresh token are replaced, while the id token and the lineage carry over. Keeping
  // the lineage matters: a verification that expects "L1" must still recognise the account after a
  // refresh.
  EXPECT_EQ(record.grant->access_token, "at-r1");
  EXPECT_EQ(record.grant->refresh_token, "rt-r1");
  EXPECT_EQ(record.grant->id_token, "id-seed");
  EXPECT_EQ(record.grant->lineage, "L1");
  EXPECT_EQ(record.grant->credential_version, 8u);
  EXPECT_EQ(record.next_credential_version, 9u);
  ASSERT_TRUE(record.grant->last_refresh_at);
  EXPECT_TRUE(record.grant->last_refresh_at->ends_with("+00:00")) << *record.grant->last_refresh_at;
  EXPECT_EQ(record.verification_state, "valid");
  EXPECT_EQ(record.verified_at, "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(std::filesystem::exists(store::auth_lock_path(store_file())));
  // The new grant is fresh: the next request reads it without another refresh.
  auto const again = resolve();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_token, "at-r1");
  EXPECT_EQ(refreshes(), 1u);
}

// Once the expiry is gone, only the quoted version 10 can cause a refresh. The stored next number,
// 3, is too low to use, so the versions become 11 and 12.
TEST_F(GrokBearers, a_grant_without_expiry_is_never_due_but_a_recovery_of_its_version_refreshes_it) {
  auto record = seed(3600, 10, 3);
  record.grant->expires_at.reset();
  record.grant->expires_in.reset();
  ASSERT_TRUE(store::write_store_atomic(store_file(), record));
  script();
  clock_.advance(std::chrono::hours(1000));
  auto const plain = resolve();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->access_token, "at-seed");
  auto const recovered = resolve(GrokBearerPurpose::execution(), 10, true);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->access_token, "at-r1");
  EXPECT_EQ(recovered->credential_version, 11u);
  EXPECT_EQ(stored().next_credential_version, 12u);
}

TEST_F(GrokBearers, twenty_recoveries_of_the_current_version_cause_one_refresh) {
  seed(3600, 7, 8);
  // The delay keeps the first refresh out while the other recoveries come in. Any that arrives
  // after it was stored quotes 7 against a stored 8, an older version, and gets the new token
  // without another refresh.
  script_slow_refresh(200, "at-slow");
  auto held = manager();
  std::vector<runtime::JoinHandle<std::expected<GrokBearer, GrokAuthError>>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(runtime_.spawn(held->resolve_bearer(GrokBearerPurpose::execution(), 7, true)));
  ASSERT_NO_FATAL_FAILURE(expect_each_answered(calls, "at-slow", 8));
  EXPECT_EQ(refreshes(), 1u);
  // The refresh answer had no refresh token: the old one is kept.
  EXPECT_EQ(stored().grant->refresh_token, "rt-seed");
}

TEST_F(GrokBearers, fifty_requests_at_the_threshold_at_once_cause_one_refresh_and_all_get_its_token) {
  seed(3600, 7, 8);
  script();
  // Leaves exactly 360 seconds, so each of the fifty requests finds the grant due on its own
  // reading.
  clock_.advance(std::chrono::seconds(3600 - 360));
  auto held = manager();
  std::vector<runtime::JoinHandle<std::expected<GrokBearer, GrokAuthError>>> calls;
  for (int i = 0; i < 50; ++i)
    calls.push_back(runtime_.spawn(held->resolve_bearer(GrokBearerPurpose::execution(), std::nullopt, false)));
  ASSERT_NO_FATAL_FAILURE(expect_each_answered(calls, "at-r1", 8));
  EXPECT_EQ(refreshes(), 1u);
}

// Threads of this process named `name` (the kernel keeps 15 characters).
std::size_t threads_named(std::string const& name) {
  std::size_t count = 0;
  // Linux lists a process's threads here, each with its name in a file called comm. If a thread
  // ends during the walk, its file cannot be read, the name stays empty and it is not counted.
  for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(task.path() / "comm");
    std::string comm;
    std::getline(file, comm);
    if (comm == name) ++count;
  }
  return count;
}

TEST_F(GrokBearers, a_thousand_requests_at_the_threshold_share_one_refresh_on_the_pass_thread) {
  seed(3600, 7, 8);
  script();
  clock_.advance(std::chrono::seconds(3600 - 360));
  // The folder is held here until every caller waits: they all arrive before the pass's read.
  timings_.lock_wait = std::chrono::minutes(5);
  auto held = manager();
  auto const lock = store::auth_lock_path(store_file());
  std::filesystem::create_directories(lock);
  // The lock is a folder with an owner file. Writing this process's own token makes the owner a
  // live one, so the pass has to wait for the folder to go instead of taking it over.
  write_text(lock / "owner", fs::file_lock::our_owner_token() + "\n");
  EXPECT_EQ(threads_named("quillop-grok"), 0u) << "the pass thread starts with the first pass";
  std::vector<runtime::JoinHandle<std::expected<GrokBearer, GrokAuthError>>> calls;
  for (int i = 0; i < 1000; ++i)
    calls.push_back(runtime_.spawn(held->resolve_bearer(GrokBearerPurpose::execution(), std::nullopt, false)));
  // The folder is still held at this point, so locked_passes counts a pass from when it sets out
  // to take the lock, not from when it gets it. That makes the counter usable as a sign that the
  // pass is waiting.
  ASSERT_TRUE(eventually([&] { return held->locked_passes() == 1; }));
  EXPECT_EQ(held->listed_passes(), 1u);
  EXPECT_EQ(threads_named("quillop-grok"), 1u);
  std::filesystem::remove_all(lock);
  // The thousand callers share one answer: version 8 from a single request to the token endpoint,
  // out of a single locked pass.
  ASSERT_NO_FATAL_FAILURE(expect_each_answered(calls, "at-r1", 8));
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(held->locked_passes(), 1u);
  EXPECT_EQ(held->listed_passes(), 0u);
  auto const record = stored();
  ASSERT_TRUE(record.grant);
  EXPECT_EQ(record.grant->access_token, "at-r1");
  EXPECT_EQ(record.next_credential_version, 9u);
  // `held` still refers to the manager here, so the thread's end depends on stopping the service
  // and not on the last reference going.
  drop_manager();
  EXPECT_EQ(threads_named("quillop-grok"), 0u) << "the pass thread ends with the service";
}

TEST_F(GrokBearers, the_service_going_while_a_refresh_is_out_ends_the_pass_and_its_callers) {
  seed(3600, 7, 8);
  // Answered long after the test is over: the request is still out when the service goes.
  script_slow_refresh(30000, "at-late");
  clock_.advance(std::chrono::seconds(3600 - 360));
  auto held = manager();
  std::vector<runtime::JoinHandle<std::expected<GrokBearer, GrokAuthError>>> calls;
  for (int i = 0; i < 200; ++i)
    calls.push_back(runtime_.spawn(held->resolve_bearer(GrokBearerPurpose::execution(), std::nullopt, false)));
  // Waits until the request has reached the fake. Stopping any earlier could catch the pass before
  // it sent anything and would test a different case.
  ASSERT_TRUE(eventually([&] { return refreshes() == 1; }));
  // The request is out on the pass thread's client, not on the shared one.
  EXPECT_EQ(http_->in_flight(), 0u);
  EXPECT_EQ(threads_named("quillop-grok"), 1u);
  // Stopped and gone: the transfer is dropped and the thread joined, with the manager still held.
  drop_manager();
  EXPECT_EQ(threads_named("quillop-grok"), 0u);
  // The stop must not leave a caller hanging: each of the 200 gets an internal error, and none
  // gets the late token.
  for (auto& call : calls) {
    auto const outcome = run(call.join());
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome) << "the stopped pass answered " << (*outcome)->access_token;
    EXPECT_EQ(outcome->error().code, GrokAuthErrorCode::internal);
    EXPECT_EQ(outcome->error().message, "无法更新 Grok 登录凭据");
  }
  EXPECT_EQ(held->listed_passes(), 0u);
  EXPECT_TRUE(eventually([&] { return runtime_.live_task_count() == 0; })) << "a task was left behind";
  // A folder left behind would make the next pass wait for a holder that no longer works on the
  // store.
  EXPECT_FALSE(std::filesystem::exists(store::auth_lock_path(store_file()))) << "the lock folder was kept";
  auto const record = stored();
  ASSERT_TRUE(record.grant);
  EXPECT_EQ(record.grant->access_token, "at-seed") << "nothing was stored";
  // A stopped manager starts no pass: its callers are answered at once, and no pass stays
  // listed to answer the next ones without a read.
  auto const late = run(held->resolve_bearer(GrokBearerPurpose::execution(), std::nullopt, false));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, GrokAuthErrorCode::internal);
  EXPECT_EQ(held->listed_passes(), 0u);
  // Still the one pass from before the stop: the late request neither started another nor sent a
  // refresh.
  EXPECT_EQ(held->locked_passes(), 1u);
  EXPECT_EQ(refreshes(), 1u);
}

// What a request at the threshold gets after the credential file changed, made just before the
// request by a writer that does not take the lock folder (an edit in place keeps the inode and
// can put the old modification time back).
struct FileChangeCase {
  std::string name;
  std::function<void(std::filesystem::path const&)> change;
  std::string token;  // empty: refused with `code`
  std::uint64_t version = 0;
  // Read only when `token` is empty; the rows that expect a bearer leave the default.
  GrokAuthErrorCode code = GrokAuthErrorCode::internal;
};

// Adds the ways in which the credential file can change behind the manager's back, with the answer
// a request must get after each. Two tests use the same table at different moments of a pass:
// before it has read the file, and after.
class GrokBearerFileChanges : public GrokBearers {
 protected:
  // The grant in the file, renewed now under version 9 with `token` (as long as "at-seed"):
  // the file's text keeps its length.
  std::string renewed_text(std::string token) const {
    auto record = stored();
    auto const now = std::chrono::floor<std::chrono::seconds>(clock_.system_now()).count();
    record.grant->access_token = std::move(token);
    // 9 is above both the seeded version 7 and the 8 that a refresh would hand out, so an answer
    // with 9 can only come from the changed file. It is also one digit, like the 7 it replaces,
    // which keeps the length.
    record.grant->credential_version = 9;
    record.grant->issued_at = now;
    record.grant->expires_at = now + 3600;
    auto text = store::to_file_text(record);
    // The in-place row relies on this equality: with size and modification time unchanged, neither
    // can reveal the edit.
    EXPECT_EQ(text.size(), file_text(store_file()).size());
    return text;
  }

  // The changes, each made to the seeded grant's file once it is at the refresh threshold.
  std::vector<FileChangeCase> changes() {
    // The text is made when the change runs, not when the table is built. The tests build the
    // table before they seed the store and move the clock, so an earlier reading would find
    // neither the grant nor the right time.
    auto write_renewed = [this](std::string token) {
      return [this, token](std::filesystem::path const& path) {
        auto text = renewed_text(token);
        auto record = store::store_from_text(text);
        ASSERT_TRUE(record);
        ASSERT_TRUE(store::write_store_atomic(path, *record));
      };
    };
    // The damaged file has to stay last, because one of the tests adjusts the expected code of
    // that row through cases.back().
    return {
        {"replaced file", write_renewed("at-next"), "at-next", 9},
        {"same-size rewrite in place, old modification time put back",
         [this](auto const& path) { ASSERT_TRUE(test_support::rewrite_in_place(path, renewed_text("at-more"))); },
         "at-more", 9},
        {"removed file", [](auto const& path) { std::filesystem::remove(path); }, "", 0,
         GrokAuthErrorCode::auth_required},
        {"corrupt file, same size",
         [this](auto const& path) {
           // A run of opening braces is not valid JSON, and the count keeps the file's size as it
           // was.
           ASSERT_TRUE(test_support::rewrite_in_place(path, std::string(file_text(path).size(), '{')));
         },
         "", 0, GrokAuthErrorCode::store_corrupt},
    };
  }

  // A row without a token expects a refusal, of which only the code is compared; otherwise both
  // token and version must match. The label says which request of the round failed.
  static void expect_answer(std::expected<GrokBearer, GrokAuthError> const& got, FileChangeCase const& c,
                            std::string const& label) {
    if (c.token.empty()) {
      ASSERT_FALSE(got) << label << ": " << got->access_token;
      EXPECT_EQ(got.error().code, c.code) << label << ": " << got.error().message;
      return;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().message;
    EXPECT_EQ(got->access_token, c.token) << label;
    EXPECT_EQ(got->credential_version, c.version) << label;
  }
};

TEST_F(GrokBearerFileChanges, a_request_that_joins_a_pass_before_its_read_gets_the_file_as_that_read_finds_it) {
  // The folder is held here until the test lets it go: no wait for it runs out.
  timings_.lock_wait = std::chrono::minutes(5);
  auto const due = std::chrono::seconds(3600 - 360);
  auto cases = changes();
  // Unchanged, the first pass (the recovery's) refreshes and the request's pass then finds the
  // new grant.
  cases.insert(cases.begin(), FileChangeCase{"unchanged file", [](auto const&) {}, "at-r1", 8});
  for (auto const& c : cases) {
    // A new manager for each row starts its pass counters at 0, which the waits for exactly 1 and
    // 2 below depend on.
    drop_manager();
    seed(3600, 7, 8);
    script();
    clock_.advance(due);
    auto const lock = store::auth_lock_path(store_file());
    std::filesystem::create_directories(lock);
    write_text(lock / "owner", fs::file_lock::our_owner_token() + "\n");
    auto held = manager();
    // A recovery's pass takes the refresh turn and waits for the folder; a request at the
    // threshold, which read the file before the change, lists its pass behind it.
    auto recovery = runtime_.spawn(held->resolve_bearer(GrokBearerPurpose::execution(), 7, true));
    // The recovery must be waiting for the folder before the plain request is spawned. Otherwise
    // the plain request's pass could go first, and the order that this test is about would be
    // lost.
    ASSERT_TRUE(eventually([&] { return held->locked_passes() == 1; })) << c.name;
    auto first = runtime_.spawn(held->resolve_bearer(GrokBearerPurpose::execution(), std::nullopt, false));
    // Two listed passes mean that the plain request has read the old file, found the grant due and
    // queued behind the recovery. Only then may the file change.
    ASSERT_TRUE(eventually([&] { return held->listed_passes() == 2; })) << c.name;
    c.change(store_file());
    auto later = runtime_.spawn(held->resolve_bearer(GrokBearerPurpose::execution(), std::nullopt, false));
    std::filesystem::remove_all(lock);
    auto const later_answer = run(later.join());
    ASSERT_TRUE(later_answer) << c.name;
    expect_answer(*later_answer, c, c.name + ", the request after the change");
    // The request before the change shares that pass, whose read came after the change.
    auto const first_answer = run(first.join());
    ASSERT_TRUE(first_answer) << c.name;
    expect_answer(*first_answer, c, c.name + ", the request before the change");
    // Only the end of the recovery is checked. What it is told depends on the row, since it too
    // reads the file after the change: with the file removed, for instance, it finds no grant.
    ASSERT_TRUE(run(recovery.join())) << c.name;
  }
}

TEST_F(GrokBearerFileChanges, a_request_after_a_pass_read_the_file_reads_it_itself) {
  auto cases = changes();
  // The repair of a damaged file needs the folder, which the pass holds through its refresh.
  cases.back().code = GrokAuthErrorCode::store_busy;
  for (auto const& c : cases) {
    drop_manager();
    seed(3600, 7, 8);
    // The refresh is answered long after the test is over: the pass is still out when the
    // request comes, and ends when the manager stops.
    script_slow_refresh(30000, "at-late");
    clock_.advance(std::chrono::seconds(3600 - 360));
    auto held = manager();
    // The fake's count runs on through the rows, so one more request than before is the sign that
    // this row's refresh went out.
    auto const refreshes_before = refreshes();
    auto first = runtime_.spawn(held->resolve_bearer(GrokBearerPurpose::execution(), std::nullopt, false));
    // By the time the request is out, the pass has read the file, so the change comes too late for
    // it and only a reading of its own can show it to the next request.
    ASSERT_TRUE(eventually([&] { return refreshes() == refreshes_before + 1; })) << c.name;
    c.change(store_file());
    // resolve() has to finish while the first pass is still waiting for its answer. If the request
    // joined that pass, it would be stuck behind the 30-second refresh and miss the change.
    expect_answer(resolve(), c, c.name);
    drop_manager();
    auto const first_answer = run(first.join());
    ASSERT_TRUE(first_answer) << c.name;
    EXPECT_FALSE(*first_answer) << c.name << ": the stopped pass answered";
  }
}

// The caller's refused token had version 6, and the store has moved on to 7. `force` does not
// matter then: the newer token has not been refused yet, so it is served without lock, refresh or
// write.
TEST_F(GrokBearers, a_recovery_quoting_an_older_version_gets_the_stored_token_and_touches_nothing) {
  seed(3600, 7, 8);
  script();
  write_text(config_file(), R"({"keep":1})");
  auto const before = file_text(config_file());
  auto const store_before = file_text(store_file());
  auto const bearer = resolve(GrokBearerPurpose::execution(), 6, true);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->access_token, "at-seed");
  EXPECT_EQ(bearer->credential_version, 7u);
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_EQ(manager()->locked_passes(), 0u);
  EXPECT_EQ(file_text(config_file()), before);
  EXPECT_EQ(file_text(store_file()), store_before);
}

// The outcomes fall into three groups. When the sign-in itself is no longer usable the grant is
// dropped, a 403 without a token error keeps the grant but closes execution, and the retryable
// refusals leave the file byte for byte as it was. A 200 answer that is not JSON or has a blank
// access token belongs to the first group.
TEST_F(GrokBearers, refusals_of_the_refresh_leave_the_store_as_tabled) {
  struct Case {
    std::string name;
    boost::json::value step;
    GrokAuthErrorCode code;
    std::optional<std::uint16_t> status;
    std::string message;
    bool retryable;
  };
  Case const cases[] = {
      {"401", "401", GrokAuthErrorCode::auth_required, 401, "Grok 登录已失效，请重新登录", false},
      {"invalid_grant", "invalid_grant", GrokAuthErrorCode::auth_required, 400, "Grok 登录已失效，请重新登录", false},
      {"403 with invalid_token", object{{"status", 403}, {"body", object{{"error", "invalid_token"}}}},
       GrokAuthErrorCode::auth_required, 403, "Grok 登录已失效，请重新登录", false},
      {"403", "403", GrokAuthErrorCode::entitlement_required, 403, "账号已登录，但当前订阅、地区或 OAuth 权限不可用",
       false},
      {"429", "429", GrokAuthErrorCode::rate_limited, 429, "Grok 登录刷新请求过多，请稍后再试", true},
      {"503", "5xx", GrokAuthErrorCode::network, 503, "Grok 登录服务暂时不可用", true},
      {"400 another word", object{{"status", 400}, {"body", object{{"error", "other"}}}}, GrokAuthErrorCode::network,
       400, "Grok 登录服务暂时不可用", true},
      {"302", object{{"status", 302}, {"raw", ""}}, GrokAuthErrorCode::network, 302, "Grok 登录服务暂时不可用", true},
      {"200 not JSON", object{{"status", 200}, {"raw", "nope"}}, GrokAuthErrorCode::auth_required, std::nullopt,
       "Grok 登录刷新响应无效，请重新登录", false},
      {"200 blank access token", object{{"status", 200}, {"body", object{{"access_token", " "}}}},
       GrokAuthErrorCode::auth_required, std::nullopt, "Grok 登录刷新缺少 access token，请重新登录", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    seed(3600, 7, 8);
    script(object{{"refresh", boost::json::array{c.step}}});
    // "keep" stands for settings of others: the sign-in code may change its own "xai-sub" entry
    // and must carry the rest of the file over.
    write_text(config_file(), R"({"providerVerifyStatus":{"xai-sub":{"status":"valid"}},"keep":1})");
    auto const before = file_text(store_file());
    // The seeded grant is fresh, so quoting its own version 7 with force is what sends the refresh
    // out.
    auto const got = resolve(GrokBearerPurpose::execution(), 7, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (GrokAuthError{.code = c.code, .message = c.message, .http_status = c.status,
                                           .retryable = c.retryable}));
    auto const record = stored();
    if (c.code == GrokAuthErrorCode::auth_required) {
      EXPECT_FALSE(record.grant);
      EXPECT_TRUE(record.quarantined);
      EXPECT_EQ(record.verification_state, "auth_required");
      EXPECT_EQ(record.last_auth_error, got.error());
      // A later request needs no network to be refused: it gets the message recorded with the
      // quarantine, not a general one.
      auto const execution = resolve();
      ASSERT_FALSE(execution);
      EXPECT_EQ(execution.error().message, c.message);
      auto const config = boost::json::parse(file_text(config_file())).as_object();
      EXPECT_FALSE(config.at("providerVerifyStatus").as_object().contains("xai-sub"));
      EXPECT_EQ(config.at("keep"), 1);
    } else if (c.code == GrokAuthErrorCode::entitlement_required) {
      ASSERT_TRUE(record.grant);
      // A grant without an expiry is never due, so plain requests do not go back to an endpoint
      // that has just answered 403. A recovery could still force a refresh.
      EXPECT_FALSE(record.grant->expires_at);
      EXPECT_FALSE(record.grant->expires_in);
      EXPECT_EQ(record.grant->access_token, "at-seed");
      EXPECT_EQ(record.verification_state, "entitlement_required");
      EXPECT_EQ(record.last_auth_error, got.error());
      auto const execution = resolve();
      ASSERT_FALSE(execution);
      EXPECT_EQ(execution.error().message, "Grok 订阅账户尚未通过模型验证");
      auto const config = boost::json::parse(file_text(config_file())).as_object();
      auto const& entry = config.at("providerVerifyStatus").at("xai-sub");
      EXPECT_EQ(entry.at("status"), "invalid");
      EXPECT_EQ(entry.at("invalidReason"), "entitlement_required");
      // Verification remains open with the old token, so the account can be checked again without
      // a new sign-in.
      auto const verification = resolve(GrokBearerPurpose::verification("L1"));
      ASSERT_TRUE(verification);
      EXPECT_EQ(verification->access_token, "at-seed");
    } else {
      EXPECT_EQ(file_text(store_file()), before) << "nothing stored";
    }
    EXPECT_FALSE(std::filesystem::exists(store::auth_lock_path(store_file())));
  }
}

// Each field of the answer has its own rule. A blank refresh token counts as not sent and the old
// one stays, while an empty token type is stored as given. With no expires_in in the answer the
// old lifetime is cleared, because it described the old token.
TEST_F(GrokBearers, a_refresh_answer_replaces_the_lifetime_and_keeps_what_it_does_not_name) {
  seed(3600, kMax, kMax);
  script(object{{"refresh", boost::json::array{object{
                                {"status", 200},
                                {"body", object{{"access_token", "at-2"}, {"refresh_token", "  "}, {"token_type", ""}}}}}}});
  // Quotes the stored version, here the largest there is. The refresh cannot go higher, so the
  // version and the next number both stay at the maximum.
  auto const got = resolve(GrokBearerPurpose::verification("L1"), kMax, true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->credential_version, kMax);
  auto const record = stored();
  EXPECT_EQ(record.next_credential_version, kMax);
  EXPECT_EQ(record.grant->access_token, "at-2");
  EXPECT_EQ(record.grant->refresh_token, "rt-seed");
  EXPECT_EQ(record.grant->token_type, "");
  EXPECT_FALSE(record.grant->expires_at);
  EXPECT_FALSE(record.grant->expires_in);
}

// A refresh may only be sent by the holder of the lock, so a recovery that cannot get it is
// refused before the fake sees a token request.
TEST_F(GrokBearers, a_lock_held_elsewhere_answers_store_busy_and_refreshes_nothing) {
  seed(3600, 7, 8);
  script();
  auto const lock = store::auth_lock_path(store_file());
  std::filesystem::create_directories(lock);
  // Owned by this live process: never broken, so the wait runs out.
  write_text(lock / "owner", fs::file_lock::our_owner_token() + "\n");
  auto const got = resolve(GrokBearerPurpose::execution(), 7, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, GrokAuthErrorCode::store_busy);
  EXPECT_EQ(refreshes(), 0u);
  std::filesystem::remove_all(lock);
}

// A 401 from the listing is treated as a refused token: one refresh, then one more try. A second
// 401 is final and drops the grant. The other failures are recorded at once without a refresh,
// each with its own state.
TEST_F(GrokBearers, the_listing_recovers_once_and_records_what_failed) {
  auto const refused = object{{"status", 401}, {"body", object{{"error", "bad"}}}};
  struct Case {
    std::string name;
    boost::json::array steps;
    std::optional<GrokAuthError> error;
    std::string state;
    std::size_t refreshes;
  };
  // The steps are the listing answers in turn. "401 twice" scripts just one, which answers both
  // tries.
  Case const cases[] = {
      {"a list", {"list"}, std::nullopt, "valid", 0},
      {"401 then a list", {refused, "list"}, std::nullopt, "valid", 1},
      {"401 twice", {refused}, GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录已失效，请重新登录"),
       "auth_required", 1},
      {"404", {object{{"status", 404}, {"raw", "gone"}}},
       GrokAuthError::http(GrokAuthErrorCode::invalid_response, 404, "Grok 服务拒绝了验证请求", false),
       "verification_error", 0},
      {"302", {object{{"status", 302}, {"raw", ""}}},
       GrokAuthError::http(GrokAuthErrorCode::invalid_response, 302, "Grok 服务拒绝了验证请求", false),
       "verification_error", 0},
      {"403", {object{{"status", 403}}},
       GrokAuthError::http(GrokAuthErrorCode::entitlement_required, 403, "账号已登录，但当前订阅、地区或模型不可用", false),
       "entitlement_required", 0},
      {"429", {object{{"status", 429}}},
       GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "Grok 请求过多或当前额度不可用，请稍后再试", true),
       "rate_limited", 0},
      {"503", {object{{"status", 503}}},
       GrokAuthError::http(GrokAuthErrorCode::network, 503, "Grok 服务暂时不可用", true), "network_error", 0},
      {"200 not JSON", {object{{"status", 200}, {"raw", "[1,"}}},
       GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 模型列表返回了无效数据"), "verification_error", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    seed(3600, 7, 8);
    script(object{{"models", c.steps}, {"modelIds", boost::json::array{"grok-4.3"}}});
    // Both counts are taken for each row, because the fake's record of requests grows over the
    // whole table.
    auto const refreshes_before = refreshes();
    auto const listings_before = fake_.requests_to("GET /v1/models").size();
    auto held = manager();
    auto const got = run(held->fetch_models());
    auto const record = stored();
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, boost::json::parse(R"({"object":"list","data":[{"id":"grok-4.3","object":"model"}]})"));
      EXPECT_FALSE(record.last_auth_error);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_EQ(record.last_auth_error, *c.error);
    }
    EXPECT_EQ(record.verification_state, c.state);
    EXPECT_EQ(refreshes() - refreshes_before, c.refreshes);
    if (c.state == "auth_required") {
      EXPECT_FALSE(record.grant);
      auto const status = run(held->auth_status());
      ASSERT_TRUE(status);
      EXPECT_EQ(status->state, "auth_required");
      EXPECT_FALSE(status->has_grant);
    }
    auto const requests = fake_.requests_to("GET /v1/models");
    // One listing, plus a second one only where a refresh came between: 1 + 0 or 1 + 1.
    ASSERT_EQ(requests.size() - listings_before, 1 + c.refreshes);
    EXPECT_EQ(requests[listings_before].at("authorization"), "Bearer at-seed");
    EXPECT_EQ(requests[listings_before].at("host"), "api.x.ai");
    if (c.refreshes == 1) {
      auto const second = requests.back().at("authorization").as_string();
      EXPECT_NE(second, "Bearer at-seed");
      // After a second 401 the store no longer has a grant to compare with, so the exact token is
      // checked only in the row that ended in a list.
      if (!c.error) {
        EXPECT_EQ(second, "Bearer " + record.grant->access_token);
      }
    }
  }
}

// The refusal comes from the stored state before a request is sent. It says nothing new about the
// account, so it is not recorded as an error either.
TEST_F(GrokBearers, a_listing_before_verification_is_refused_and_records_nothing) {
  auto record = seed();
  record.verification_state = "validating";
  record.verified_at.reset();
  ASSERT_TRUE(store::write_store_atomic(store_file(), record));
  script();
  auto const before = file_text(store_file());
  auto held = manager();
  auto const got = run(held->fetch_models());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), GrokAuthError::make(GrokAuthErrorCode::login_unavailable, "Grok 订阅账户尚未通过模型验证"));
  EXPECT_EQ(file_text(store_file()), before);
  EXPECT_TRUE(fake_.requests().empty());
}

// Covers the step from a signed-in account to a verified one: the model list is fetched, a model
// is chosen from it, and the sidecar is asked to make a call with that model. A FakeOrigin plays
// the sidecar, so a test decides what the call reports and can see what was asked.
class GrokVerification : public GrokBearers {
 protected:
  // A signed-in grant still "validating", the fake listing `ids`.
  void signed_in(boost::json::array ids = {"grok-4.3", "grok-4.5"}) {
    auto record = seed();
    record.verification_state = "validating";
    record.verified_at.reset();
    ASSERT_TRUE(store::write_store_atomic(store_file(), record));
    script(object{{"modelIds", std::move(ids)}});
  }

  // A null sidecar stands for none running: the finder then returns an error instead of a URL.
  std::expected<GrokVerificationResult, GrokAuthError> verify(test_support::FakeOrigin const* sidecar) {
    GlobalSidecarUrl find;
    if (sidecar != nullptr) {
      // The URL is copied into the lambda because this block ends before verify_account runs the
      // finder.
      auto url = sidecar->url("");
      find = [url]() -> boost::asio::awaitable<std::expected<std::string, std::string>> { co_return url; };
    } else {
      find = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
        co_return std::unexpected(std::string("no sidecar"));
      };
    }
    auto held = manager();
    return run(held->verify_account(std::move(find)));
  }
};

// The listing offers two models, and the preferred one goes into the call although it comes
// second. The call also names the lineage, which ties the sidecar's request for a bearer to the
// account being checked.
TEST_F(GrokVerification, a_confirmed_call_makes_the_account_valid_and_opens_execution_bearers) {
  signed_in({"grok-4.3", "grok-build-0.1"});
  test_support::FakeOrigin sidecar(test_support::answering({.status = 200, .body = R"({"success":true})"}));
  // The same request succeeds further down, so it is the verification that opens execution and
  // nothing in the seeded grant.
  ASSERT_FALSE(resolve()) << "not verified yet";
  auto const got = verify(&sidecar);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (GrokVerificationResult{.success = true,
                                          .state = "valid",
                                          .model = "grok-build-0.1",
                                          .account = GrokAccountSummary{.email = "user@x.test"}}));
  auto const seen = sidecar.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/grok/verify");
  EXPECT_EQ(boost::json::parse(seen[0].body),
            boost::json::parse(R"({"model":"grok-build-0.1","verificationLineage":"L1"})"));
  auto const record = stored();
  EXPECT_EQ(record.verification_state, "valid");
  ASSERT_TRUE(record.verified_at);
  EXPECT_TRUE(record.verified_at->ends_with("+00:00"));
  auto const bearer = resolve();
  ASSERT_TRUE(bearer) << bearer.error().message;
  EXPECT_EQ(bearer->access_token, "at-seed");
  // A second run writes nothing: the first verification time stays.
  auto const again = verify(&sidecar);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success);
  EXPECT_EQ(stored().verified_at, record.verified_at);
}

// The HTTP status outranks the body: a 500 that says success is still a failure. In a 2xx answer
// the flag must be a real boolean, as an object member or first in an array, and nothing may
// follow the JSON. An error text sent by the sidecar is recorded as it came; otherwise a fixed
// text takes its place.
TEST_F(GrokVerification, only_a_2xx_answer_confirms_and_odd_answers_are_failures) {
  using Reply = test_support::FakeOrigin::Reply;
  auto const invalid = GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 验证运行时返回了无效结果");
  struct Case {
    std::string name;
    Reply reply;
    GrokAuthError recorded;
  };
  Case const cases[] = {
      {"500 with success true", Reply{.status = 500, .body = R"({"success":true})"},
       GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 验证请求失败")},
      {"502 with its text", Reply{.status = 502, .body = R"({"success":true,"error":"bad gateway"})"},
       GrokAuthError::make(GrokAuthErrorCode::invalid_response, "bad gateway")},
      {"a text where the flag goes", Reply{.status = 200, .body = R"(["false"])"}, invalid},
      {"the array form", Reply{.status = 200, .body = R"([false,"Grok 验证请求失败（HTTP 403）"])"},
       GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 验证请求失败（HTTP 403）")},
      {"no success", Reply{.status = 200, .body = R"({"error":"x"})"}, invalid},
      {"trailing text", Reply{.status = 200, .body = R"({"success":true} more)"}, invalid},
      {"silence", Reply{.silent = true},
       GrokAuthError::make(GrokAuthErrorCode::invalid_response, "无法连接 Grok 验证运行时")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before left "verification_error" in the store, so each one goes back to
    // "validating".
    signed_in();
    test_support::FakeOrigin sidecar(test_support::answering(c.reply));
    auto const got = verify(&sidecar);
    // A call that failed is still a result, with success false and the error inside. The outer
    // error is for runs that could not get as far as the call.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->success);
    EXPECT_EQ(got->state, "verification_error");
    EXPECT_EQ(got->model, "grok-4.5");
    EXPECT_EQ(got->error, c.recorded);
    auto const record = stored();
    EXPECT_EQ(record.verification_state, "verification_error");
    EXPECT_EQ(record.last_auth_error, c.recorded);
    EXPECT_FALSE(record.verified_at);
    ASSERT_FALSE(resolve()) << "execution stays closed";
  }
}

TEST_F(GrokVerification, a_sign_out_during_the_call_confirms_nothing) {
  signed_in();
  // The handler runs while the verification waits for the sidecar's answer, and empties the store
  // at that moment. The success it then returns belongs to an account that is no longer there.
  test_support::FakeOrigin sidecar([this](test_support::FakeOrigin::Seen const&) {
    EXPECT_TRUE(store::write_store_atomic(store_file(), GrokCredentialStore{.next_credential_version = 9}));
    return test_support::FakeOrigin::Reply{.status = 200, .body = R"({"success":true})"};
  });
  auto const got = verify(&sidecar);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, failed_verification(
                      GrokAuthError::make(GrokAuthErrorCode::login_unavailable, "Grok 登录账户已变化，请重新验证"),
                      "grok-4.5", std::nullopt));
  // The store stays as the sign-out left it: neither the success nor the failure may be written
  // over it.
  EXPECT_EQ(stored(), (GrokCredentialStore{.next_credential_version = 9}));
}

// Four runs in a row, each starting from its own store state: a 403 ends the run before the
// sidecar is asked, and a 503 does not.
TEST_F(GrokVerification, the_listing_decides_whether_the_call_is_made) {
  test_support::FakeOrigin sidecar(test_support::answering({.status = 200, .body = R"({"success":true})"}));
  signed_in();
  fake_.script(object{{"accessTokens", boost::json::array{"at-seed"}},
                      {"refreshTokens", boost::json::array{"rt-seed"}},
                      {"models", boost::json::array{object{{"status", 403}}}}});
  auto const refused = verify(&sidecar);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, GrokAuthErrorCode::entitlement_required);
  EXPECT_EQ(stored().verification_state, "entitlement_required");
  EXPECT_TRUE(sidecar.requests().empty());

  signed_in();
  fake_.script(object{{"accessTokens", boost::json::array{"at-seed"}},
                      {"refreshTokens", boost::json::array{"rt-seed"}},
                      {"models", boost::json::array{object{{"status", 503}}}}});
  // With no list to choose from, the default model is used and the call itself decides about the
  // account.
  auto const onward = verify(&sidecar);
  ASSERT_TRUE(onward);
  EXPECT_TRUE(onward->success);
  EXPECT_EQ(onward->model, "grok-4.5");

  // The listing works again here, so the error can only come from the finder, which has no sidecar
  // to offer.
  signed_in();
  auto const nowhere = verify(nullptr);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), GrokAuthError::make(GrokAuthErrorCode::internal, "Grok 验证运行时暂不可用"));

  // Without a store file there is no grant, and the run is refused even though a sidecar is
  // available.
  std::filesystem::remove(store_file());
  auto const signed_out = verify(&sidecar);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message, "请先登录 Grok 订阅账户");
}

// A fixed ranking picks the first model the list contains, so "grok-build-0.1" wins over
// "grok-4.3" in either order. Ids match by exact case and count only as the string "id" of an
// object inside a "data" array: a bare "grok-4.3" is skipped and the composer model next to it is
// taken. If nothing matches, the choice is "grok-4.5".
TEST(GrokModelChoice, the_preference_table_decides_not_the_list_order) {
  struct Case {
    std::string list;
    std::string model;
  };
  Case const cases[] = {
      {R"({"data":[{"id":"grok-4.3"},{"id":"grok-build-0.1"}]})", "grok-build-0.1"},
      {R"({"data":[{"id":"grok-4.3"},{"id":"x"},{"id":"grok-4.5"}]})", "grok-4.5"},
      {R"({"data":[{"id":"grok-4.20-multi-agent-0309"},{"id":"grok-4.20-0309-reasoning"}]})", "grok-4.20-0309-reasoning"},
      {R"({"data":[]})", "grok-4.5"},
      {R"({"other":[]})", "grok-4.5"},
      {R"({"data":{"id":"grok-4.3"}})", "grok-4.5"},
      {R"({"data":[{"id":1},{"id":2}]})", "grok-4.5"},
      {R"({"data":[{"id":"GROK-4.3"},{"id":"Grok-Build-0.1"}]})", "grok-4.5"},
      {R"([{"id":"grok-4.3"}])", "grok-4.5"},
      {R"({"data":["grok-4.3",{"id":"grok-composer-2.5-fast"}]})", "grok-composer-2.5-fast"},
  };
  for (auto const& c : cases) {
    auto const value = boost::json::parse(c.list);
    EXPECT_EQ(choose_verification_model(&value), c.model) << c.list;
  }
  // No list at all gives the same default as a list without a known model.
  EXPECT_EQ(choose_verification_model(nullptr), "grok-4.5");
}

}  // namespace
}  // namespace quillop::grok_auth
