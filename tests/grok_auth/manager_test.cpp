/*
 * Drives the sign-in manager against the fake sign-in host and checks what ends up in the
 * credential file and in config.json. A login runs from the device request through a poller
 * sleeping on the manual clock to a stored grant, which is then projected into the provider status
 * of config.json. Tests script the fake before starting a login and move the clock once the poller
 * sleeps on it. Table tests check the pure status and projection functions without a manager. The
 * last tests hold the store's lock or config.json's lock to fix the order in which readers and
 * writers meet.
 */
#include "grok_auth/manager.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "grok_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace quillop::grok_auth {
namespace {

using boost::json::array;
using boost::json::object;
using test_support::read_file;
using test_support::write_file;

// Joins the keys in iteration order with a comma after each, so one string comparison checks both
// which members exist and their order. An empty object gives an empty string.
std::string member_keys(object const& value) {
  std::string out;
  for (auto const& member : value) out += std::string(member.key()) + ",";
  return out;
}

// Adds blocking helpers to the fixture: each manager call is run to its end from the test thread,
// while a login's poller goes on by itself on the runtime.
class GrokLogin : public GrokFixture {
 protected:
  // A failed start is recorded as a test failure and answered with a default view, so the caller
  // goes on without dereferencing an error.
  GrokDeviceLoginView start() {
    auto view = run(manager()->start_device_login());
    EXPECT_TRUE(view) << (view ? "" : view.error().message);
    return view ? *view : GrokDeviceLoginView{};
  }
  // Hands back the expected itself, because some tests need the failure, such as the one for a
  // session that has been pruned.
  std::expected<GrokDeviceLoginView, GrokAuthError> status_of(std::string const& id) {
    return run(manager()->get_login_status(id));
  }
  // Waits for the session to reach `status` (the poller runs on the runtime).
  GrokDeviceLoginView await_status(std::string const& id, std::string const& status) {
    EXPECT_TRUE(eventually([&] {
      auto view = status_of(id);
      return view && view->status == status;
    })) << "never reached " << status;
    // Asks again after the wait, so the view returned is the current one and could already be past
    // the awaited status.
    auto view = status_of(id);
    return view ? *view : GrokDeviceLoginView{};
  }
  // Advances one interval once the poller sleeps, then waits for poll number `count`.
  void poll_once(std::chrono::seconds interval, std::size_t count) {
    // Both steps matter: the clock moves once there is a sleeper to wake, and the helper returns
    // once the fake has seen the request. The count runs over the fake's whole life, not per
    // login, so a test with several logins adds what came before. A failed ASSERT leaves this
    // helper, not the calling test.
    advance_when_asleep(interval);
    ASSERT_TRUE(eventually([&] { return token_polls() >= count; })) << "poll " << count << " never came";
  }
  // Parses the file afresh at each call and returns the object by value, since the parsed document
  // is a temporary.
  object config() const { return boost::json::parse(read_file(config_file())).as_object(); }
};

TEST_F(GrokLogin, a_device_login_polls_on_the_clock_and_stores_the_grant_for_validation) {
  ASSERT_TRUE(fake_.running());
  // The steps are answered one per poll, in order. The offered interval of 45 s is above what the
  // manager accepts, so the view below shows 30.
  fake_.script(object{{"tokens", object{{"*", array{"slow_down", "pending", "tokens"}}}},
                      {"deviceFields", object{{"interval", 45}}}});
  auto const view = start();
  auto const text = json::to_text(view);
  EXPECT_EQ(member_keys(boost::json::parse(text).as_object()),
            "sessionId,status,userCode,verificationUri,verificationUriComplete,expiresAt,pollIntervalSeconds,");
  EXPECT_EQ(view.status, "waiting");
  EXPECT_EQ(view.poll_interval_seconds, 30u);
  EXPECT_EQ(view.user_code, "UC-1");
  // The expiry is in whole seconds: the system time is rounded down, then the 600 s lifetime is
  // added. The manual clock has not moved since the start, so reading it here gives the same base.
  EXPECT_EQ(view.expires_at, std::chrono::floor<std::chrono::seconds>(clock_.system_now()).count() + 600);

  // A second start answers the same session and asks the service nothing.
  auto const requests_before = fake_.requests().size();
  EXPECT_EQ(start().session_id, view.session_id);
  EXPECT_EQ(fake_.requests().size(), requests_before);

  // No poll before the first interval has passed.
  ASSERT_TRUE(eventually([&] { return clock_.sleeper_count() >= 1; }));
  // 29 s and then 1 s test the exact edge of the 30 s interval: nothing is sent at 29, and the
  // first poll goes out at 30.
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(token_polls(), 0u);
  clock_.advance(std::chrono::seconds(1));
  // A slow_down normally adds a second to the next wait, but 30 + 1 is held at 30, so the
  // following advance of 30 s is enough to bring the second poll.
  ASSERT_TRUE(eventually([&] { return token_polls() == 1; }));  // slow_down: the interval stays at 30
  poll_once(std::chrono::seconds(30), 2);                         // pending
  poll_once(std::chrono::seconds(30), 3);                         // tokens

  auto const validating = await_status(view.session_id, "validating");
  // The session turns "validating" just before the projection runs.
  ASSERT_TRUE(eventually([&] { return announced_.load() >= 1; }));
  // The one-time code is dropped from the view once the login is approved, while the address and
  // the interval stay.
  EXPECT_FALSE(validating.user_code);
  EXPECT_TRUE(validating.verification_uri);
  EXPECT_EQ(validating.poll_interval_seconds, 30u);

  auto const record = stored();
  ASSERT_TRUE(record.grant);
  // The grant carries the session's id as its lineage. A later cancel of this session finds its
  // own grant by it and leaves another login's grant alone.
  EXPECT_EQ(record.grant->lineage, view.session_id);
  // The first grant takes version 1 and moves the counter to 2, so the counter stays one ahead of
  // the stored grant.
  EXPECT_EQ(record.grant->credential_version, 1u);
  EXPECT_EQ(record.next_credential_version, 2u);
  EXPECT_EQ(record.grant->expires_at, record.grant->issued_at + 3600);
  EXPECT_EQ(record.grant->endpoints.token_endpoint, "https://auth.x.ai/oauth2/token?realm=cli");
  EXPECT_EQ(record.account, (GrokAccountSummary{.email = "user@x.test", .display_name = "grokker"}));
  EXPECT_EQ(record.verification_state, "validating");
  EXPECT_FALSE(record.quarantined);
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(store_file().c_str(), &file), 0);
  ASSERT_EQ(::stat(store_file().parent_path().c_str(), &folder), 0);
  // The mask 0777 drops the file type bits from the mode. What is left must give access to the
  // owner alone, for the file as for its folder.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  auto const file_text = read_file(store_file());
  EXPECT_EQ(file_text.back(), '}');
  // Absent optional values are left out rather than written as null: there is no verifiedAt and no
  // lastAuthError here. The order of the members is part of the check.
  EXPECT_EQ(member_keys(boost::json::parse(file_text).as_object()),
            "schemaVersion,nextCredentialVersion,grant,account,verificationState,quarantined,");

  auto const entry = config().at("providerVerifyStatus").at("xai-sub").as_object();
  EXPECT_EQ(member_keys(entry), "accountEmail,error,invalidReason,status,verifiedAt,");
  // A grant still waiting for validation is projected as invalid with the reason unknown; it does
  // not count as usable before it has been verified.
  EXPECT_EQ(entry.at("status"), "invalid");
  EXPECT_EQ(entry.at("invalidReason"), "unknown");
  EXPECT_EQ(entry.at("accountEmail"), "user@x.test");
  EXPECT_TRUE(std::string(entry.at("verifiedAt").as_string()).ends_with("+00:00"));
  EXPECT_GE(announced_.load(), 1);
  EXPECT_EQ(config_file().string().find("at-dc-1"), std::string::npos);
  EXPECT_EQ(read_file(config_file()).find("at-dc-1"), std::string::npos);

  auto status = run(manager()->auth_status());
  ASSERT_TRUE(status);
  // The status keeps two facts apart: a grant is stored, but it has not been verified, so hasGrant
  // is true and verified is false.
  EXPECT_EQ(status->state, "validating");
  EXPECT_TRUE(status->has_grant);
  EXPECT_FALSE(status->verified);
  EXPECT_TRUE(eventually([&] { return manager()->running_pollers() == 0; }));
}

TEST_F(GrokLogin, a_slow_down_adds_one_second_to_the_next_wait) {
  ASSERT_TRUE(fake_.running());
  fake_.script(object{{"tokens", object{{"*", array{"slow_down", "pending"}}}}});
  auto const view = start();
  EXPECT_EQ(view.poll_interval_seconds, 5u);
  poll_once(std::chrono::seconds(5), 1);
  // The poller has to be asleep again before the clock moves, or the next 5 s would not be
  // measured against the lengthened wait.
  ASSERT_TRUE(eventually([&] { return clock_.sleeper_count() == 1; }));
  clock_.advance(std::chrono::seconds(5));
  // After 5 of the 6 s the sleeper is still there and the count still stands at one poll; the
  // remaining second wakes it.
  EXPECT_EQ(clock_.sleeper_count(), 1u);  // 6 s this time
  EXPECT_EQ(token_polls(), 1u);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return token_polls() == 2; }));
  // The extra second belongs to the wait, not to the view: the reported interval is still the 5 s
  // the login started with.
  EXPECT_EQ(status_of(view.session_id)->poll_interval_seconds, 5u);
}

TEST_F(GrokLogin, refusals_and_expiry_end_the_login_with_their_status_and_error) {
  ASSERT_TRUE(fake_.running());
  // One scripted ending of a login: the answers to its polls, the lifetime of the code, how many 5
  // s intervals to pass, and the status and error expected at the end.
  struct Case {
    std::string name;
    array steps;
    std::int64_t expires_in;
    int polls;  // intervals to pass
    std::string status;
    GrokAuthError error;
  };
  // Shared by two cases, because an expiry told by the service and one found on the manager's own
  // clock must look the same to the user.
  auto const expired = GrokAuthError::make(GrokAuthErrorCode::login_expired, "Grok 登录验证码已过期，请重新登录");
  // With a lifetime of 12 s the advances reach 5, 10 and 15 s, and the third poll is still sent
  // before the login ends. Pending answers alone end it as expired. If a 5xx came earlier, the
  // login ends as an error with that 503 instead, so the service's failure is not hidden behind
  // the expiry.
  std::vector<Case> const cases = {
      {"denied", array{"access_denied"}, 600, 1, "error",
       GrokAuthError::make(GrokAuthErrorCode::login_denied, "你已拒绝 Grok 登录授权")},
      {"expired at the service", array{"expired_token"}, 600, 1, "expired", expired},
      {"never approved", array{"pending"}, 12, 3, "expired", expired},
      {"5xx then pending until expiry", array{"5xx", "pending"}, 12, 3, "error",
       http_error(503, "Grok 登录服务暂时不可用")},
      {"429", array{"429"}, 600, 1, "error",
       GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 429,
                           "Grok 登录服务当前不接受此客户端，请更新 Quillop 或稍后再试", false)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script(object{{"tokens", object{{"*", c.steps}}}, {"deviceFields", object{{"expires_in", c.expires_in}}}});
    // The cases share one fake, whose request count goes on growing, so each case counts its polls
    // from here.
    auto const polls_before = token_polls();
    auto const view = start();
    for (int i = 1; i <= c.polls; ++i) poll_once(std::chrono::seconds(5), polls_before + i);
    auto const ended = await_status(view.session_id, c.status);
    EXPECT_EQ(ended.error, c.error);
    // A failed login keeps its user code in the view, unlike one that has moved on to validating.
    EXPECT_TRUE(ended.user_code);
    // The old poller must be gone before the next case starts, or its sleep could be taken for the
    // new login's.
    EXPECT_TRUE(eventually([&] { return manager()->running_pollers() == 0; }));
    EXPECT_FALSE(stored().grant);
  }
}

TEST_F(GrokLogin, cancel_ends_a_waiting_login_and_withdraws_a_stored_grant) {
  ASSERT_TRUE(fake_.running());
  fake_.script(object{{"tokens", object{{"*", array{"pending"}}}}});
  auto const waiting = start();
  ASSERT_TRUE(eventually([&] { return clock_.sleeper_count() >= 1; }));
  // Cancelling while the poller sleeps must end the sleep as well. The 60 s advance further down
  // shows that no poll follows.
  ASSERT_TRUE(run(manager()->cancel_login(waiting.session_id)));
  auto const cancelled = status_of(waiting.session_id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->error, GrokAuthError::make(GrokAuthErrorCode::login_cancelled, "已取消 Grok 登录"));
  EXPECT_TRUE(eventually([&] { return manager()->running_pollers() == 0; }));
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(token_polls(), 0u);
  EXPECT_TRUE(run(manager()->cancel_login(waiting.session_id)));  // final: nothing changes
  EXPECT_EQ(status_of(waiting.session_id)->status, "cancelled");

  // An id the manager does not know gets the error code of an expired login, so a caller can treat
  // both alike and start again.
  auto unknown = run(manager()->cancel_login("no-such-session"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), GrokAuthError::make(GrokAuthErrorCode::login_expired, "Grok 登录会话不存在或已过期"));

  fake_.script(object{{"tokens", object{{"*", array{"tokens"}}}}});
  auto const approved = start();
  // A cancelled session is not handed out again; a new start reuses a session only while it is
  // still open.
  EXPECT_NE(approved.session_id, waiting.session_id);
  poll_once(std::chrono::seconds(5), 1);
  await_status(approved.session_id, "validating");
  // The login's last step, the provider projection, holds the store's lock after the status
  // turns: the calls below would wait for it within their lock time, so they come once the
  // poller has ended.
  ASSERT_TRUE(eventually([&] { return manager()->running_pollers() == 0; }));
  ASSERT_TRUE(stored().grant);
  // Another login's lineage leaves the grant alone.
  ASSERT_TRUE(run(manager()->clear_grant_if_lineage(waiting.session_id)));
  ASSERT_TRUE(stored().grant);
  // This session has already stored its grant, so the cancel must also take the grant and its
  // account out of the store and the entry out of config.json.
  ASSERT_TRUE(run(manager()->cancel_login(approved.session_id)));
  auto const after = stored();
  EXPECT_FALSE(after.grant);
  EXPECT_FALSE(after.account);
  // Storing the grant moved the counter from 1 to 2, and withdrawing it moves it to 3. The next
  // grant therefore cannot share a version with the withdrawn one.
  EXPECT_EQ(after.next_credential_version, 3u);
  EXPECT_EQ(status_of(approved.session_id)->status, "cancelled");
  EXPECT_FALSE(config().at("providerVerifyStatus").as_object().contains("xai-sub"));

  // Pruned at the first start 900 s after it finished.
  clock_.advance(std::chrono::seconds(900));
  // The start itself does the pruning; afterwards the old id is as unknown as one that never
  // existed.
  auto const last = start();
  EXPECT_FALSE(status_of(waiting.session_id));

  // The owner's stop ends a waiting poller quietly: an abort is no failure.
  test_support::LogCapture log;
  ASSERT_TRUE(eventually([&] { return clock_.sleeper_count() >= 1; }));
  manager()->stop();
  EXPECT_TRUE(eventually([&] { return manager()->running_pollers() == 0 && clock_.sleeper_count() == 0; }));
  EXPECT_FALSE(log.contains("poller failed"));
  // A stop ends the poller without deciding the login, so the session is still shown as waiting
  // rather than cancelled or failed.
  EXPECT_EQ(status_of(last.session_id)->status, "waiting");
}

TEST_F(GrokLogin, logout_cancels_logins_and_writes_the_empty_store) {
  ASSERT_TRUE(fake_.running());
  // Another provider's entry and an unrelated member are there to show that a logout removes its
  // own entry and nothing else.
  write_file(config_file(), R"({"providerVerifyStatus":{"other":{"status":"valid"},"xai-sub":{"status":"valid"}},"k":1})");
  auto const waiting = start();
  ASSERT_TRUE(run(manager()->logout()));
  auto const view = status_of(waiting.session_id);
  EXPECT_EQ(view->status, "cancelled");
  // A logout cancels without an error in the view, whereas cancel_login sets one with the code
  // login_cancelled.
  EXPECT_FALSE(view->error);
  // With no file yet the counter starts at 1 and the logout moves it to 2. The comparison of the
  // whole text also fixes the layout, the member order and the missing final newline.
  EXPECT_EQ(read_file(store_file()), "{\n  \"schemaVersion\": 1,\n  \"nextCredentialVersion\": 2,\n  \"quarantined\": false\n}");
  ASSERT_TRUE(run(manager()->logout()));
  // A second logout has no grant to remove and still moves the counter, from 2 to 3.
  EXPECT_EQ(stored().next_credential_version, 3u);
  auto const statuses = config().at("providerVerifyStatus").as_object();
  EXPECT_FALSE(statuses.contains("xai-sub"));
  EXPECT_TRUE(statuses.contains("other"));
  EXPECT_EQ(config().at("k"), 1);

  // The largest 64-bit value cannot be raised: the counter must stay there and not wrap round to
  // 0, which would give out old versions again.
  write_file(store_file(), R"({"schemaVersion":1,"nextCredentialVersion":18446744073709551615})");
  ASSERT_TRUE(run(manager()->logout()));
  EXPECT_EQ(stored().next_credential_version, 18446744073709551615ull);

  // A start that began before a logout fails at registration and leaves no session.
  fake_.script(object{{"device", object{{"status", 200},
                                        {"delayMs", 1500},
                                        {"body", object{{"device_code", "dc-x"},
                                                        {"user_code", "U"},
                                                        {"verification_uri", "https://accounts.x.ai/d"},
                                                        {"verification_uri_complete", "https://accounts.x.ai/d?c"},
                                                        {"expires_in", 600},
                                                        {"interval", 5}}}}}});
  auto racing = runtime_.spawn(manager()->start_device_login());
  // The first login of this test sent one device request, so the second one shows that the racing
  // start is waiting for its delayed answer. The logout below then lands between its request and
  // its registration.
  ASSERT_TRUE(eventually([&] { return fake_.requests_to("POST /oauth2/device/code").size() == 2; }));
  ASSERT_TRUE(run(manager()->logout()));
  auto raced = run(racing.join());
  // There are two results to check: the outer one says that the spawned task could be joined, the
  // inner one is the answer of the login.
  ASSERT_TRUE(raced);
  ASSERT_FALSE(*raced);
  EXPECT_EQ(raced->error(), GrokAuthError::make(GrokAuthErrorCode::login_cancelled, "Grok 登录已被退出操作取消"));
  EXPECT_EQ(manager()->running_pollers(), 0u);
}

TEST_F(GrokLogin, without_a_client_id_no_login_starts_and_nothing_is_sent) {
  ASSERT_TRUE(fake_.running());
  auto xai = fake_xai();
  xai.client_id.clear();
  // The settings count only at the first call of manager() in a test; later calls return the
  // manager already made, whatever they are given.
  auto refused = run(manager(xai)->start_device_login());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GrokAuthError::make(GrokAuthErrorCode::login_unavailable,
                                                 "Grok 登录服务当前不接受此客户端，请更新 Quillop 或稍后再试"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GrokLogin, a_damaged_store_reads_as_auth_required_and_is_repaired) {
  ASSERT_TRUE(fake_.running());
  std::filesystem::create_directories(store_file().parent_path());
  write_file(store_file(), "{not json");
  // Reading the status is what repairs the store: the damaged file is kept under a new name beside
  // it, and a fresh store that records the error takes its place.
  auto status = run(manager()->auth_status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "auth_required");
  EXPECT_FALSE(status->has_grant);
  ASSERT_TRUE(status->last_error);
  EXPECT_EQ(*status->last_error,
            GrokAuthError::make(GrokAuthErrorCode::store_corrupt, "Grok 登录凭据已损坏，请重新登录"));
  bool quarantined = false;
  for (auto const& entry : std::filesystem::directory_iterator(store_file().parent_path()))
    quarantined |= entry.path().filename().string().starts_with("grok-oauth.corrupt-");
  EXPECT_TRUE(quarantined);
  auto const repaired = stored();
  EXPECT_TRUE(repaired.quarantined);
  EXPECT_EQ(repaired.verification_state, "auth_required");
  // The second answer comes from the repaired file and must equal the first, so the error lives in
  // the store and not just in the call that found the damage.
  EXPECT_EQ(json::to_text(*run(manager()->auth_status())), json::to_text(*status));
}

TEST_F(GrokLogin, a_cancel_drops_the_token_request_in_flight) {
  ASSERT_TRUE(fake_.running());
  // The answer is held back for 600 s of real time, so the poller is certain to be inside the
  // token request when the cancel comes.
  fake_.script(object{{"tokens", object{{"*", array{object{{"delayMs", 600'000}, {"status", 200}, {"body", object{}}}}}}}});
  auto const view = start();
  poll_once(std::chrono::seconds(5), 1);
  // The fake having seen the request is not enough; the client must also count the transfer as
  // open, so that its drop to 0 below means something.
  ASSERT_TRUE(eventually([&] { return http_->in_flight() == 1; }));
  ASSERT_TRUE(run(manager()->cancel_login(view.session_id)));
  // Ended well before the answer could come: the transfer was dropped, not awaited.
  EXPECT_TRUE(eventually([&] { return manager()->running_pollers() == 0 && http_->in_flight() == 0; },
                         std::chrono::seconds(10)));
  EXPECT_EQ(status_of(view.session_id)->status, "cancelled");
  // No grant had been stored, so the cancel had nothing to withdraw and wrote no credential file.
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(GrokLogin, failed_uses_of_a_version_quarantine_or_record_only_that_grant) {
  GrokGrant const grant{.lineage = "s-1", .access_token = "a", .refresh_token = "r", .token_type = "Bearer",
                        .credential_version = 4, .endpoints = {}};
  // The stored grant has version 4 and the counter stands at 5. An operation naming version 4 is
  // about this grant; one naming 3 is about an earlier grant and must change nothing.
  GrokCredentialStore const base{.next_credential_version = 5,
                                 .grant = grant,
                                 .account = GrokAccountSummary{.email = "e"},
                                 .verified_at = "V",
                                 .verification_state = "valid"};
  auto const denied = GrokAuthError::http(GrokAuthErrorCode::entitlement_required, 403, "不可用", false);
  auto const refused = GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录已失效，请重新登录");
  // An operation on the store and the state expected after it. Each lambda passes on the awaitable
  // the manager returns, so a case starts no work before it is run.
  struct Case {
    std::string name;
    std::function<boost::asio::awaitable<std::expected<void, GrokAuthError>>(GrokAuthManager&)> operation;
    bool grant_kept;
    std::optional<std::string> state;
    std::optional<GrokAuthError> last_error;
    bool quarantined;
  };
  // Only an error that makes the grant useless, auth_required here, removes it and sets the
  // quarantine mark. Entitlement and network errors keep the grant and record the state and the
  // error. An error about the login itself, or a missing version, leaves the store as it was.
  std::vector<Case> const cases = {
      {"quarantine of the stored version", [&](GrokAuthManager& m) { return m.quarantine_if_version(4, refused); },
       false, "auth_required", refused, true},
      {"quarantine of an older version", [&](GrokAuthManager& m) { return m.quarantine_if_version(3, refused); }, true,
       "valid", std::nullopt, false},
      {"entitlement refused", [&](GrokAuthManager& m) { return m.record_verification_error(4, denied); }, true,
       "entitlement_required", denied, false},
      {"network failure",
       [&](GrokAuthManager& m) {
         return m.record_verification_error(4, GrokAuthError::make(GrokAuthErrorCode::network, "n"));
       },
       true, "network_error", GrokAuthError::make(GrokAuthErrorCode::network, "n"), false},
      {"auth required quarantines", [&](GrokAuthManager& m) { return m.record_verification_error(4, refused); }, false,
       "auth_required", refused, true},
      {"no version", [&](GrokAuthManager& m) { return m.record_verification_error(std::nullopt, denied); }, true,
       "valid", std::nullopt, false},
      {"a login error records nothing",
       [&](GrokAuthManager& m) {
         return m.record_verification_error(4, GrokAuthError::make(GrokAuthErrorCode::login_cancelled, "c"));
       },
       true, "valid", std::nullopt, false},
  };
  for (auto const& c : cases) {
    // Each case starts from the same file, written behind the manager's back, so the manager has
    // to work from the file and not from a copy in memory.
    ASSERT_TRUE(store::write_store_atomic(store_file(), base));
    ASSERT_TRUE(run(c.operation(*manager()))) << c.name;
    auto const after = stored();
    EXPECT_EQ(after.grant.has_value(), c.grant_kept) << c.name;
    EXPECT_EQ(after.verification_state, c.state) << c.name;
    EXPECT_EQ(after.last_auth_error, c.last_error) << c.name;
    EXPECT_EQ(after.quarantined, c.quarantined) << c.name;
    EXPECT_EQ(after.account, base.account) << c.name;
    EXPECT_EQ(after.verified_at, base.verified_at) << c.name;
    // A quarantine removes the grant but gives out no new version, unlike a cancel or a logout, so
    // the counter stays at 5. The account and the time of verification also stay.
    EXPECT_EQ(after.next_credential_version, 5u) << c.name;
  }
}

TEST_F(GrokLogin, the_start_up_reconcile_logs_what_stopped_it) {
  test_support::LogCapture log;
  // A folder where the credential file belongs: unreadable, not damaged.
  std::filesystem::create_directories(store_file());
  // This call gives back no result, so the log is the one place where the failure shows; the
  // capture therefore has to exist before it.
  run(manager()->reconcile_projection());
  EXPECT_TRUE(log.contains("[grok-auth] failed to reconcile credential state error=无法读取 Grok 登录凭据"));
  EXPECT_EQ(log.level_of("[grok-auth] failed to reconcile"), log::LogLevel::warn);
  // An unreadable store stops the reconcile before the projection: config.json is not created and
  // no change is announced.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_EQ(announced_.load(), 0);

  std::filesystem::remove(store_file());
  // config.json a folder: the projection fails with the fixed text, the detail not passed on.
  std::filesystem::create_directories(config_file());
  // The store is readable again, so the reconcile gets past its first step and fails at the
  // second, which has its own log line.
  ASSERT_TRUE(store::write_store_atomic(store_file(), GrokCredentialStore{}));
  run(manager()->reconcile_projection());
  EXPECT_TRUE(log.contains("[grok-auth] failed to reconcile provider projection error=无法更新 Grok 登录凭据"));
  EXPECT_EQ(announced_.load(), 0);
}

TEST(GrokStatus, follows_the_stored_state) {
  GrokGrant const grant{.access_token = "a", .refresh_token = "r", .token_type = "Bearer", .endpoints = {}};
  struct Case {
    std::string name;
    GrokCredentialStore store;
    std::string json;
  };
  // The rules the table fixes: a quarantine hides the grant and overrides the stored state; a
  // stored state without a grant reads as logged_out, though account and verifiedAt are still
  // shown; rate_limited counts as verified once a time of verification exists, while validating
  // does not.
  std::vector<Case> const cases = {
      {"nothing", {}, R"({"state":"logged_out","hasGrant":false,"verified":false})"},
      {"rate limited, never verified", {.grant = grant, .verification_state = "rate_limited"},
       R"({"state":"rate_limited","hasGrant":true,"verified":false})"},
      {"rate limited after verification",
       {.grant = grant, .verified_at = "t", .verification_state = "rate_limited"},
       R"({"state":"rate_limited","hasGrant":true,"verified":true,"verifiedAt":"t"})"},
      {"validating", {.grant = grant, .verified_at = "t", .verification_state = "validating"},
       R"({"state":"validating","hasGrant":true,"verified":false,"verifiedAt":"t"})"},
      {"quarantined", {.grant = grant, .verification_state = "valid", .quarantined = true},
       R"({"state":"auth_required","hasGrant":false,"verified":false})"},
      {"no state", {.grant = grant}, R"({"state":"logged_in","hasGrant":true,"verified":false})"},
      {"valid without grant", {.account = GrokAccountSummary{.email = "e"}, .verified_at = "t", .verification_state = "valid"},
       R"({"state":"logged_out","hasGrant":false,"verified":false,"account":{"email":"e"},"verifiedAt":"t"})"},
  };
  for (auto const& c : cases) EXPECT_EQ(json::to_text(status_from_store(c.store)), c.json) << c.name;
}

TEST(GrokProjection, writes_the_five_member_entry_by_the_table) {
  GrokGrant const grant{.access_token = "a", .refresh_token = "r", .token_type = "Bearer", .endpoints = {}};
  // A fixed time makes the entries comparable as text: these milliseconds are the
  // 2023-11-14T22:13:20.250+00:00 in the table below.
  auto const now = time::Instant(std::chrono::milliseconds(1'700'000'000'250));
  struct Case {
    std::string name;
    GrokCredentialStore store;
    std::string entry;  // empty: no entry
  };
  auto const error = GrokAuthError::make(GrokAuthErrorCode::network, "断");
  // With a time of verification, the states valid, network_error and rate_limited stay "valid" and
  // keep that time, since a passing failure does not undo a verification. Other states, and a
  // grant that was never verified, become "invalid" and carry the current time. The state is
  // compared exactly, so "Valid" counts as unknown.
  std::vector<Case> const cases = {
      {"valid", {.grant = grant, .account = GrokAccountSummary{.email = "e"}, .verified_at = "V", .verification_state = "valid"},
       R"({"accountEmail":"e","error":null,"invalidReason":null,"status":"valid","verifiedAt":"V"})"},
      {"valid with an error", {.grant = grant, .verified_at = "V", .verification_state = "network_error", .last_auth_error = error},
       R"({"accountEmail":null,"error":"断","invalidReason":"network","status":"valid","verifiedAt":"V"})"},
      {"rate limited", {.grant = grant, .verified_at = "V", .verification_state = "rate_limited"},
       R"({"accountEmail":null,"error":null,"invalidReason":"rate_limited","status":"valid","verifiedAt":"V"})"},
      {"network never verified", {.grant = grant, .verification_state = "network_error"},
       R"({"accountEmail":null,"error":null,"invalidReason":"network","status":"invalid","verifiedAt":"2023-11-14T22:13:20.250+00:00"})"},
      {"entitlement", {.grant = grant, .verified_at = "V", .verification_state = "entitlement_required"},
       R"({"accountEmail":null,"error":null,"invalidReason":"entitlement_required","status":"invalid","verifiedAt":"2023-11-14T22:13:20.250+00:00"})"},
      {"Valid in another case", {.grant = grant, .verified_at = "V", .verification_state = "Valid"},
       R"({"accountEmail":null,"error":null,"invalidReason":"unknown","status":"invalid","verifiedAt":"2023-11-14T22:13:20.250+00:00"})"},
      {"quarantined", {.grant = grant, .verified_at = "V", .verification_state = "valid", .quarantined = true}, ""},
      {"no grant", {}, ""},
  };
  for (auto const& c : cases) {
    // The old entry has a member of its own, which must vanish: the entry is replaced as a whole,
    // not merged. The neighbours p and z must survive.
    boost::json::value config = boost::json::parse(R"({"providerVerifyStatus":{"p":1,"xai-sub":{"old":1}},"z":2})");
    apply_provider_projection(config, c.store, now);
    auto const& statuses = config.at("providerVerifyStatus").as_object();
    EXPECT_EQ(statuses.at("p"), 1) << c.name;
    EXPECT_EQ(config.at("z"), 2) << c.name;
    // Without a usable grant the entry is removed, not written as invalid.
    if (c.entry.empty())
      EXPECT_FALSE(statuses.contains("xai-sub")) << c.name;
    else
      EXPECT_EQ(json::serialize(statuses.at("xai-sub"), json::Layout::compact, json::KeyOrder::sorted), c.entry) << c.name;
  }
  // A root that is no object is replaced by one, and the status object is created even when there
  // is no entry to put in it.
  boost::json::value odd = boost::json::parse(R"([1,2])");
  apply_provider_projection(odd, {}, now);
  EXPECT_EQ(boost::json::serialize(odd), R"({"providerVerifyStatus":{}})");
  // A status member of the wrong type is replaced by an object too, so that the entry has
  // somewhere to go.
  boost::json::value text_status = boost::json::parse(R"({"providerVerifyStatus":"x"})");
  apply_provider_projection(text_status, {.grant = grant}, now);
  EXPECT_TRUE(text_status.at("providerVerifyStatus").as_object().contains("xai-sub"));
}

TEST_F(GrokLogin, the_projection_leaves_a_fresh_folder_without_config_and_writes_once_a_grant_exists) {
  ASSERT_TRUE(run(manager()->persist_provider_projection()));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  // The change is announced although no file was written; a successful projection announces in
  // either case.
  EXPECT_EQ(announced_.load(), 1);

  write_file(config_file(), R"({"uiLanguage":"en"})");
  ASSERT_TRUE(run(manager()->persist_provider_projection()));
  // Once config.json exists, the projection adds the status object even without a grant, and
  // leaves the other members alone.
  EXPECT_EQ(json::serialize(config().at("providerVerifyStatus")), "{}");
  EXPECT_EQ(config().at("uiLanguage"), "en");
  struct stat before {};
  ::stat(config_file().c_str(), &before);
  ASSERT_TRUE(run(manager()->persist_provider_projection()));  // unchanged: not rewritten
  struct stat after {};
  ::stat(config_file().c_str(), &after);
  // The same inode before and after shows that no new file was put in the old one's place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Three successful calls make three announcements, the one that changed nothing included.
  EXPECT_EQ(announced_.load(), 3);

  std::filesystem::remove(config_file());
  GrokCredentialStore with_grant{
      .grant = GrokGrant{.access_token = "secret-access", .refresh_token = "secret-refresh", .token_type = "Bearer", .endpoints = {}},
      .verified_at = "V",
      .verification_state = "valid"};
  ASSERT_TRUE(store::write_store_atomic(store_file(), with_grant));
  ASSERT_TRUE(run(manager()->persist_provider_projection()));
  auto const text = read_file(config_file());
  EXPECT_NE(text.find("\"status\": \"valid\""), std::string::npos);
  // Both token texts contain this word, so one search shows that neither reached config.json.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quillop::grok_auth

namespace quillop::grok_auth {
namespace {

// The store's folder, watched for a finished read of the store file: the unlocked read that
// opens a projection, seen without a sleep.
class StoreFileReads {
 public:
  // The watch must be in place before the reader starts, since inotify reports nothing from
  // earlier, and the folder must already exist. IN_CLOSE_NOWRITE reports the closing of a file
  // that was opened for reading only, so a writer's close does not count.
  explicit StoreFileReads(std::filesystem::path const& store) : name_(store.filename().string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, store.parent_path().c_str(), IN_CLOSE_NOWRITE), 0);
  }
  // The object owns the descriptor; a copy would close it a second time.
  StoreFileReads(StoreFileReads const&) = delete;
  StoreFileReads& operator=(StoreFileReads const&) = delete;
  ~StoreFileReads() { ::close(fd_); }

  // True once a reader has closed the store file; false when none did within the patience.
  bool wait(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    auto const give_up = std::chrono::steady_clock::now() + patience;
    // The events are read in place through a cast, so the buffer needs the alignment of the event
    // type.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      // Worked out anew on each round, so events for other files, such as those of a lock, do not
      // lengthen the wait.
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      // A timeout or an interrupted call goes back to the top, where the time left decides whether
      // to go on.
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      auto const got = ::read(fd_, buffer, sizeof buffer);
      // One read can bring several events of different lengths: each is a header followed by len
      // bytes of name. A failed read gives a negative count and skips the loop.
      for (ssize_t at = 0; at < got;) {
        auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
        // An event for the folder itself carries no name. The name is padded with null bytes, so
        // it is compared as a null-terminated string and not by len.
        if (event->len > 0 && std::string_view(event->name) == name_) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

GrokCredentialStore verified_for(std::string email) {
  return GrokCredentialStore{
      .next_credential_version = 2,
      .grant = GrokGrant{.lineage = "s-1", .access_token = "a", .refresh_token = "r", .token_type = "Bearer",
                         .credential_version = 1, .endpoints = {}},
      .account = GrokAccountSummary{.email = std::move(email)},
      .verified_at = "V",
      .verification_state = "valid"};
}

class GrokProjectionLocks : public GrokLogin {
 protected:
  // The same short timings as the manager's, so a call that meets a held lock gives up after 300
  // ms instead of holding up the test.
  fs::file_lock::FileLockOptions store_lock() const {
    auto const timings = short_timings();
    return {.timeout = timings.lock_wait, .stale_after = timings.lock_stale_after, .poll = timings.lock_poll};
  }
  // The suffix is appended to the full name, giving config.json.lock; replacing the extension
  // would name another lock.
  std::filesystem::path config_lock_path() const {
    auto path = config_file();
    path += ".lock";
    return path;
  }
  // Keeps a missing file apart from an empty one, so a test can tell that config.json was not
  // created.
  std::optional<std::string> config_text() const {
    if (!std::filesystem::exists(config_file())) return std::nullopt;
    return read_file(config_file());
  }
  // The e-mail address of the "xai-sub" entry; "none" without an entry.
  std::string projected_email() const {
    // The document needs a name of its own here, because entry points into it.
    auto const whole = config();
    auto const* entry = whole.at("providerVerifyStatus").as_object().if_contains("xai-sub");
    return entry ? std::string(entry->at("accountEmail").as_string()) : "none";
  }
};

// With the store's lock folder held by someone else all along: a projection that finds
// config.json already in line answers at once, announces, and writes nothing; one that has
// something to write waits for the lock (and here runs out of it, writing nothing), then,
// the lock free, writes the projection of the store.
TEST_F(GrokProjectionLocks, only_a_projection_with_something_to_write_takes_the_stores_lock) {
  GrokGrant const grant{.access_token = "a", .refresh_token = "r", .token_type = "Bearer", .endpoints = {}};
  struct Case {
    std::string name;
    std::optional<GrokCredentialStore> store;  // none: no credential file
    std::optional<std::string> config;         // none: no config.json
    bool writes;
  };
  // config.json as the projection of the verified store leaves it.
  write_file(config_file(), R"({"providerVerifyStatus":{"p":1},"uiLanguage":"en"})");
  ASSERT_TRUE(store::write_store_atomic(store_file(), verified_for("e@x.test")));
  // The manager makes the file itself, so the cases below start from its exact output and "already
  // in line" holds to the byte.
  ASSERT_TRUE(run(manager()->persist_provider_projection()));
  auto const projected = read_file(config_file());
  std::vector<Case> const cases = {
      {"the verified state, already projected", verified_for("e@x.test"), projected, false},
      {"no grant and no entry", std::nullopt, R"({"providerVerifyStatus":{"p":1}})", false},
      {"no grant and no config.json", GrokCredentialStore{}, std::nullopt, false},
      {"a quarantined grant and no entry", GrokCredentialStore{.grant = grant, .quarantined = true},
       R"({"providerVerifyStatus":{}})", false},
      {"another account than the entry's", verified_for("other@x.test"), projected, true},
      {"no grant while the entry stays", GrokCredentialStore{}, projected, true},
      {"an invalid state, whose entry carries the time", GrokCredentialStore{.grant = grant, .verification_state = "validating"},
       R"({"providerVerifyStatus":{}})", true},
      {"config.json without the provider statuses", std::nullopt, R"({"uiLanguage":"en"})", true},
      {"a grant and no config.json", verified_for("e@x.test"), std::nullopt, true},
  };
  // What a projection answers when its 300 ms wait for the store's lock runs out.
  auto const busy = GrokAuthError::make(GrokAuthErrorCode::store_busy, "Grok 登录凭据正在更新，请稍后重试");
  for (auto const& c : cases) {
    std::filesystem::remove_all(store_file().parent_path());
    std::filesystem::remove(config_file());
    if (c.store) {
      ASSERT_TRUE(store::write_store_atomic(store_file(), *c.store)) << c.name;
    }
    if (c.config) write_file(config_file(), *c.config);
    // Kept in an optional so that the lock can be let go in the middle of the case, between the
    // two projections.
    std::optional<fs::file_lock::HeldLock> held;
    auto taken = fs::file_lock::acquire_blocking(store::auth_lock_path(store_file()), store_lock());
    ASSERT_TRUE(taken) << c.name;
    held.emplace(std::move(*taken));
    int const announced = announced_.load();

    auto const while_held = run(manager()->persist_provider_projection());
    if (c.writes) {
      EXPECT_EQ(while_held, std::unexpected(busy)) << c.name;
      EXPECT_EQ(announced_.load(), announced) << c.name;
    } else {
      EXPECT_TRUE(while_held) << c.name;
      EXPECT_EQ(announced_.load(), announced + 1) << c.name;
    }
    // Holds for both kinds of case: while the lock is taken, config.json keeps its exact text or
    // stays missing.
    EXPECT_EQ(config_text(), c.config) << c.name;

    held.reset();
    ASSERT_TRUE(run(manager()->persist_provider_projection())) << c.name;
    // The expected result comes from the pure function applied to the same starting text. For "no
    // grant while the entry stays", the xai-sub entry goes and p remains.
    boost::json::value expected = c.config ? boost::json::parse(*c.config) : boost::json::value(object());
    auto const store = c.store.value_or(GrokCredentialStore{});
    // Without a usable grant a missing config.json stays missing.
    if ((store.grant && !store.quarantined) || c.config) {
      // An invalid entry carries the current time. The manual clock stands still during the case,
      // so this call and the manager's write the same one.
      apply_provider_projection(expected, store, time::Instant(clock_.system_now()));
      EXPECT_EQ(config().at("providerVerifyStatus"), expected.at("providerVerifyStatus")) << c.name;
    } else {
      EXPECT_FALSE(config_text()) << c.name;
    }
  }

  // A damaged store goes the locked way too: busy while the lock is held, then the reader's
  // own error, config.json untouched both times.
  write_file(store_file(), "{not json");
  write_file(config_file(), projected);
  {
    // The block ends the lock's life, so the next call finds the store free and gets as far as
    // reading it.
    auto taken = fs::file_lock::acquire_blocking(store::auth_lock_path(store_file()), store_lock());
    ASSERT_TRUE(taken);
    EXPECT_EQ(run(manager()->persist_provider_projection()), std::unexpected(busy));
  }
  EXPECT_EQ(run(manager()->persist_provider_projection()),
            std::unexpected(GrokAuthError::make(GrokAuthErrorCode::store_corrupt, "Grok 登录凭据已损坏，请重新登录")));
  EXPECT_EQ(read_file(config_file()), projected);
}

// A store write lands after a projection has read the store without its lock and before
// that projection looks at config.json (held meanwhile under config.json.lock). Whether the
// writer's own projection comes before the look or after it, the stale read writes nothing
// and config.json ends as the projection of the store as written.
TEST_F(GrokProjectionLocks, a_store_write_racing_a_projection_ends_with_config_json_projecting_the_final_store) {
  struct Case {
    std::string name;
    bool writer_projects_before_the_look;
    std::string after_the_racing_projection;
  };
  std::vector<Case> const cases = {
      {"the writer projects after the look", false, "first@x.test"},
      {"the writer projects before the look", true, "second@x.test"},
  };
  auto const now = time::Instant(clock_.system_now());
  // The 20 s wait gives the racing projection room to outlast the steps done while its lock is
  // held, so it does not end as busy.
  fs::file_lock::FileLockOptions const patient{.timeout = std::chrono::seconds(20),
                                               .stale_after = std::chrono::seconds(90),
                                               .poll = std::chrono::milliseconds(5)};
  for (auto const& c : cases) {
    std::filesystem::remove_all(store_file().parent_path());
    std::filesystem::remove(config_file());
    ASSERT_TRUE(store::write_store_atomic(store_file(), verified_for("first@x.test")));
    ASSERT_TRUE(persist_provider_projection_blocking(store_file(), config_file(), patient, now, patient)) << c.name;
    ASSERT_EQ(projected_email(), "first@x.test") << c.name;

    std::optional<fs::file_lock::HeldLock> config_held;
    // Taken before the racing projection starts: that one can then read the store but has to stop
    // at config.json, which leaves room for the store write in between.
    auto taken = fs::file_lock::acquire_blocking(config_lock_path(), patient);
    ASSERT_TRUE(taken) << c.name;
    config_held.emplace(std::move(*taken));
    // Made after the projection above, whose own read of the store would otherwise be taken for
    // the racing one's.
    StoreFileReads reads(store_file());
    auto racing = std::async(std::launch::async, [&] {
      return persist_provider_projection_blocking(store_file(), config_file(), patient, now, patient);
    });
    ASSERT_TRUE(reads.wait()) << c.name << ": the projection never read the store";

    // The writer's step, under the store's lock.
    auto const second = verified_for("second@x.test");
    // Two results again: the outer one says whether the lock was taken, the inner one whether the
    // write succeeded.
    auto written = fs::file_lock::with_file_lock_blocking(
        store::auth_lock_path(store_file()), patient, [&]() -> std::expected<bool, fs::file_lock::FileLockError> {
          return store::write_store_atomic(store_file(), second).has_value();
        });
    ASSERT_TRUE(written && *written) << c.name;
    if (c.writer_projects_before_the_look) {
      // As the writer's projection leaves it, written by the holder of config.json.lock.
      boost::json::value value = config();
      apply_provider_projection(value, second, now);
      write_file(config_file(), boost::json::serialize(value));
    }
    config_held.reset();
    ASSERT_EQ(racing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    EXPECT_TRUE(racing.get()) << c.name;
    // If config.json still shows first, the stale read finds it in line and leaves it. If it
    // already shows second, the stale read sees a difference, and what is then written must come
    // from the store as it is now, so second stays and first does not return.
    EXPECT_EQ(projected_email(), c.after_the_racing_projection) << c.name;

    // The writer's own projection, after its write.
    ASSERT_TRUE(persist_provider_projection_blocking(store_file(), config_file(), patient, now, patient)) << c.name;
    // Whichever way the race went, a projection made after the write brings config.json to the
    // final store.
    EXPECT_EQ(projected_email(), "second@x.test") << c.name;
  }
}

}  // namespace
}  // namespace quillop::grok_auth
