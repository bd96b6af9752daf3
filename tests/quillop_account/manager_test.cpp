/*
 * Drives the account manager and the sign-in flows against a fake account service, a real
 * credential file and a clock that tests can move. A sign-in turns tokens from the service into a
 * stored refresh token and an access token held in memory; later calls use that token or rotate
 * the pair through a refresh. Most tests script the fake, act, then compare the answer with the
 * file, the cache and the recorded requests. A second "cold" manager on the same file has no
 * cached token, which forces a refresh. Concurrency tests fix the order of callers by watching
 * unanswered_handouts().
 */
#include "quillop_account/manager.hpp"

#include "account_fixture.hpp"
#include "fs/file_lock.hpp"
#include "quillop_account/signin.hpp"
#include "support/child.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace quillop::quillop_account {
namespace {

using boost::json::object;
using test_support::FakeAccountService;

// An id other than the sign-in answer's "u-1" lets a test tell which of the two answers a user
// came from.
object me_answer(std::string id) {
  return object{{"status", 200},
                {"body", object{{"user", object{{"id", id}, {"email", "me@example.com"}, {"status", "active"}}},
                                {"deviceCount", 2}}}};
}

// Keys in stored order, each followed by a comma, so a missing, extra or moved member changes the
// result.
std::string member_keys(boost::json::object const& object) {
  std::string out;
  for (auto const& member : object) out += std::string(member.key()) + ",";
  return out;
}

class ManagerTest : public AccountFixture {};

// Two users are in play: the caller gets the one from GET /v1/me, while the file holds the one
// from the sign-in answer, because the commit comes before the lookup.
TEST_F(ManagerTest, sign_in_commits_the_file_as_tabled_and_answers_the_looked_up_user) {
  ASSERT_TRUE(fake_.running());
  fake_.script(object{{"routes", object{{"GET /v1/me", boost::json::array{me_answer("me-user")}}}}});
  auto const user = sign_in();
  EXPECT_EQ(user.id, "me-user");

  auto const text = file_text();
  // The file ends with the object itself, with no line feed after it.
  EXPECT_EQ(text.back(), '}');
  auto const parsed = boost::json::parse(text).as_object();
  EXPECT_EQ(member_keys(parsed),
            "schemaVersion,nextCredentialVersion,refreshToken,credentialVersion,user,verifiedAt,verificationState,"
            "quarantined,");
  // The first commit takes version 1 and reserves 2. The next writer takes the reserved number.
  EXPECT_EQ(parsed.at("credentialVersion").as_int64(), 1);
  EXPECT_EQ(parsed.at("nextCredentialVersion").as_int64(), 2);
  EXPECT_EQ(parsed.at("user").at("id").as_string(), "u-1");  // the sign-in answer's
  EXPECT_EQ(parsed.at("verificationState").as_string(), "ok");
  EXPECT_TRUE(std::string(parsed.at("verifiedAt").as_string()).ends_with("+00:00"));
  // The keyword struct is needed here: the function stat() has the same name and would otherwise
  // hide the type.
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(store_file().c_str(), &file), 0);
  ASSERT_EQ(::stat(store_file().parent_path().c_str(), &folder), 0);
  // Owner access alone, for the file and its folder. The mask drops the file type bits of st_mode.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  auto const cached = run(manager()->cached_access());
  ASSERT_TRUE(cached);
  // The access token lives in memory and must not reach the disk, where just the refresh token is
  // kept.
  EXPECT_EQ(text.find(cached->token), std::string::npos);
  ASSERT_EQ(fake_.requests_to("GET /v1/me").size(), 1u);
  EXPECT_EQ(fake_.requests_to("GET /v1/me")[0].at("authorization").as_string(), "Bearer " + cached->token);
}

// However many callers arrive at once, one of them causes a refresh and the rest share its result.
// This matters because a refresh replaces the refresh token: a second request would go out with
// one already used.
TEST_F(ManagerTest, a_cold_cache_and_many_callers_make_one_refresh_stored_with_the_next_version) {
  for (int const count : {10, 1000}) {
    sign_in();
    auto const before = stored();
    auto const refreshes_before = fake_.requests_to("POST /v1/auth/refresh").size();
    // Reads the same credential file but has no access token yet, so even an unforced call has to
    // refresh.
    auto cold = make_manager(fake_.base_url());
    std::vector<runtime::JoinHandle<std::expected<std::string, AccountError>>> callers;
    for (int i = 0; i < count; ++i) callers.push_back(runtime_.spawn(cold->access_token(false)));
    std::set<std::string> tokens;
    for (auto& caller : callers) {
      auto token = run(caller.join());
      // Two layers: the outer result says whether the task ran to its end, the inner one whether
      // the manager had a token to give.
      ASSERT_TRUE(token) << count;
      ASSERT_TRUE(*token) << count << ": " << token->error().message;
      tokens.insert(**token);
    }
    EXPECT_EQ(tokens.size(), 1u) << count;
    auto const refreshes = fake_.requests_to("POST /v1/auth/refresh");
    ASSERT_EQ(refreshes.size(), refreshes_before + 1) << count;
    auto const after = stored();
    // The rotation uses the number reserved by the sign-in and reserves the one after it: from
    // version 1 with next 2 to version 2 with next 3.
    EXPECT_EQ(after.credential_version, before.next_credential_version) << count;
    EXPECT_EQ(after.next_credential_version, before.next_credential_version + 1) << count;
    EXPECT_NE(after.refresh_token, before.refresh_token) << count;
    EXPECT_EQ(run(cold->cached_access())->token, *tokens.begin()) << count;
    auto const refresh = refreshes.back();
    EXPECT_EQ(FakeAccountService::body_of(refresh), (object{{"refreshToken", *before.refresh_token}})) << count;
    // The refresh token in the body is the whole proof. No access token is sent along, as a cold
    // manager has none.
    EXPECT_TRUE(refresh.at("authorization").is_null()) << count;
    // Each caller has been answered, so none may still be counted as waiting.
    EXPECT_EQ(cold->unanswered_handouts(), 0u) << count;
  }
}

// A refresh answer of the fake's script: the pair given, after `delay_ms`.
object refresh_answer(std::string access_token, std::string refresh_token, int delay_ms = 0) {
  object answer{{"status", 200}, {"body", object{{"accessToken", access_token}, {"refreshToken", refresh_token}}}};
  if (delay_ms > 0) answer["delayMs"] = delay_ms;
  return answer;
}

// Spins until `count` requests wait for their answers: the callers are then queued in the
// order they were spawned.
void wait_for_queue(QuillopAccountManager& manager, std::size_t count) {
  while (manager.unanswered_handouts() != count) std::this_thread::yield();
}

// The credential file's lock folder, held by a live process of another owner until `release`:
// a rotation waits for it (no answer goes out meanwhile) and goes on once it is gone.
class HeldLockFolder {
 public:
  // Writes an owner line with the process id and the start time of that process. Both have to
  // match a running process for the lock to count as live, so the child must be running when its
  // start time is read. The members are set up before this body, so live_ can be used here.
  explicit HeldLockFolder(std::filesystem::path store) : path_(store::lock_path(store)) {
    std::filesystem::create_directory(path_);
    test_support::write_file(path_ / "owner", fmt::format("vesk:{}:{}\n", live_.pid(),
                                                          *fs::file_lock::process_start_time_ms(live_.pid())));
  }
  // Nothing else in this class removes the folder: without this call it stays behind after the
  // object is gone.
  void release() { std::filesystem::remove_all(path_); }

 private:
  std::filesystem::path path_;
  // Held as a member so that the owner named in the lock keeps running as long as this object
  // exists.
  test_support::SleepingChild live_;
};

// Long enough that a held lock folder never turns into store_busy during a test.
AccountTimings patient_timings() {
  // The short poll lets a waiting rotation notice the released folder within milliseconds, so the
  // long limits cost the tests no time.
  return AccountTimings{.request_timeout = std::chrono::seconds(5),
                        .lock_wait = std::chrono::minutes(5),
                        .lock_stale_after = std::chrono::minutes(10),
                        .lock_poll = std::chrono::milliseconds(5)};
}

// Callers queue behind a first caller whose rotation waits for the lock folder, one after the
// other in a known order; each is answered as it would have been had it taken the lock in its
// turn.
TEST_F(ManagerTest, queued_callers_are_answered_as_if_each_took_the_lock_in_turn) {
  struct Caller {
    // A forced caller wants a newer token than the one in the cache. An unforced one is content
    // with what the caller before it obtained.
    bool forced;
    std::string token;  // the answer, or empty for an error
    std::optional<AccountErrorCode> error{};
  };
  struct Case {
    char const* name;
    boost::json::array refresh_answers;
    std::vector<Caller> callers;
    std::size_t refreshes;
    std::optional<std::string> stored_refresh_token;  // none: the session is marked expired
  };
  auto const refused = object{{"status", 401}, {"body", object{{"error", object{{"code", "invalid_token"}}}}}};
  // Tracing the first row: forced gets a1, unforced shares a1, forced gets a2, two unforced share
  // a2, and the last forced gets a3, so six callers cost three refreshes. In the second row the
  // failure goes to the first caller alone, and the next one tries for itself. In the third the
  // refusal ends the session, so later callers, even a forced one, get auth_required without
  // another request.
  Case const cases[] = {
      {"forced and unforced mixed",
       {refresh_answer("h.a1.s", "r-1"), refresh_answer("h.a2.s", "r-2"), refresh_answer("h.a3.s", "r-3")},
       {{true, "h.a1.s"}, {false, "h.a1.s"}, {true, "h.a2.s"}, {false, "h.a2.s"}, {false, "h.a2.s"}, {true, "h.a3.s"}},
       3,
       "r-3"},
      {"an unanswered refresh makes the next caller refresh again",
       {object{{"close", "before-head"}}, refresh_answer("h.a2.s", "r-2")},
       {{false, "", AccountErrorCode::network}, {false, "h.a2.s"}, {false, "h.a2.s"}},
       2,
       "r-2"},
      {"a refused refresh leaves later callers signed out",
       {refused},
       {{false, "", AccountErrorCode::session_expired}, {false, "", AccountErrorCode::auth_required},
        {true, "", AccountErrorCode::auth_required}},
       1,
       std::nullopt},
  };
  for (auto const& c : cases) {
    sign_in();
    auto const refreshes_before = fake_.requests_to("POST /v1/auth/refresh").size();
    fake_.script(object{{"routes", object{{"POST /v1/auth/refresh", c.refresh_answers}}}});
    auto cold = make_manager(fake_.base_url(), patient_timings());
    // Taken after sign_in(), whose own commit needs this lock. From here on the first rotation
    // can't finish, so the callers spawned below pile up behind it.
    HeldLockFolder folder(store_file());
    std::vector<runtime::JoinHandle<std::expected<std::string, AccountError>>> handles;
    for (std::size_t i = 0; i < c.callers.size(); ++i) {
      handles.push_back(runtime_.spawn(cold->access_token(c.callers[i].forced)));
      // Waiting for the count before spawning the next caller fixes the order. Without it the
      // tasks could queue in another order, and the expected tokens would no longer line up with
      // the callers.
      wait_for_queue(*cold, i + 1);
    }
    folder.release();
    for (std::size_t i = 0; i < handles.size(); ++i) {
      auto answer = run(handles[i].join());
      ASSERT_TRUE(answer) << c.name << " " << i;
      if (c.callers[i].error) {
        ASSERT_FALSE(*answer) << c.name << " " << i;
        EXPECT_EQ(answer->error().code, *c.callers[i].error) << c.name << " " << i;
      } else {
        ASSERT_TRUE(*answer) << c.name << " " << i << ": " << answer->error().message;
        EXPECT_EQ(**answer, c.callers[i].token) << c.name << " " << i;
      }
    }
    // The fake keeps its record from row to row, so the refreshes of earlier rows are subtracted.
    EXPECT_EQ(fake_.requests_to("POST /v1/auth/refresh").size() - refreshes_before, c.refreshes) << c.name;
    EXPECT_EQ(stored().refresh_token, c.stored_refresh_token) << c.name;
    auto const cached = run(cold->cached_access());
    if (c.stored_refresh_token) {
      ASSERT_TRUE(cached) << c.name;
      // The cache ends up with what the last caller in the queue was given, not with an earlier
      // token of the same run.
      EXPECT_EQ(cached->token, c.callers.back().token) << c.name;
    } else {
      EXPECT_FALSE(cached) << c.name;
      EXPECT_EQ(stored().verification_state, "session_expired") << c.name;
    }
  }
}

// Giving up cancels the wait of one caller, not the work it started. The refresh may already have
// used up the old refresh token, so dropping its answer would lose the session for everybody else.
TEST_F(ManagerTest, a_caller_that_gives_up_strands_nobody_and_cuts_no_rotation_short) {
  sign_in();
  // One refresh is expected. The second answer is there as a marker: if the rotation were started
  // again, the remaining callers would get h.a2.s.
  fake_.script(object{{"routes", object{{"POST /v1/auth/refresh",
                                          boost::json::array{refresh_answer("h.a1.s", "r-1"),
                                                             refresh_answer("h.a2.s", "r-2")}}}}});
  auto cold = make_manager(fake_.base_url(), patient_timings());
  // The first caller's rotation waits for the lock folder; three more queue behind it.
  HeldLockFolder folder(store_file());
  auto first = runtime_.spawn(cold->access_token(false));
  wait_for_queue(*cold, 1);
  std::vector<runtime::JoinHandle<std::expected<std::string, AccountError>>> queued;
  for (std::size_t i = 0; i < 3; ++i) {
    queued.push_back(runtime_.spawn(cold->access_token(false)));
    wait_for_queue(*cold, i + 2);
  }
  // One aborted caller is the one the rotation was begun for, the other stands in the middle of
  // the queue. Both positions have to be left without blocking those behind.
  first.abort();
  queued[1].abort();
  for (auto* aborted : {&first, &queued[1]}) {
    auto gave_up = run(aborted->join());
    ASSERT_FALSE(gave_up);
    EXPECT_TRUE(gave_up.error().is_aborted());
  }
  folder.release();
  // The two callers that are still waiting. Index 1 was aborted above.
  for (std::size_t i : {0u, 2u}) {
    auto answer = run(queued[i].join());
    ASSERT_TRUE(answer && *answer) << i;
    EXPECT_EQ(**answer, "h.a1.s") << i;
  }
  // The rotation begun for the caller that gave up was stored and cached; nothing waits any
  // more and `refresh_lock_` is free for the sign-out.
  EXPECT_EQ(stored().refresh_token, "r-1");
  EXPECT_EQ(fake_.requests_to("POST /v1/auth/refresh").size(), 1u);
  wait_for_queue(*cold, 0);
  // Would hang or fail if the abandoned rotation still held its lock.
  EXPECT_TRUE(run(cold->clear_local_state()));
  auto signed_out = run(cold->access_token(false));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, AccountErrorCode::auth_required);
}

// Pits a late rotation of the old session against a new sign-in on the same manager, with callers
// arriving throughout. The rotation's result may go to callers who asked in the meantime, but it
// must not replace the new session in the cache or in the file.
TEST_F(ManagerTest, a_sign_in_during_a_stampede_is_never_cached_over) {
  sign_in();
  // The delay of 300 ms keeps the old rotation open long enough for the sign-in to arrive during
  // it.
  fake_.script(object{{"routes", object{{"POST /v1/auth/refresh",
                                          boost::json::array{refresh_answer("h.old.s", "old-rotated", 300)}}}}});
  auto cold = make_manager(fake_.base_url());
  using Handles = std::vector<runtime::JoinHandle<std::expected<std::string, AccountError>>>;
  auto stampede = [&](Handles& into) {
    for (int i = 0; i < 200; ++i) into.push_back(runtime_.spawn(cold->access_token(false)));
  };
  // The old session's rotation is answered late; the new sign-in arrives while it waits,
  // and callers keep coming before and after the sign-in is done.
  Handles before_and_during, after;
  stampede(before_and_during);
  while (fake_.requests_to("POST /v1/auth/refresh").empty()) std::this_thread::yield();
  // The login request is made directly, not through sign_in(), so that the test has the tokens in
  // hand and decides when complete_sign_in() runs.
  auto answer = run(cold->api()->call("POST", "/v1/auth/password/login", boost::json::value(object{}), std::nullopt));
  auto tokens = api_decode::typed<wire::WireAuthTokens>(*answer);
  ASSERT_TRUE(tokens);
  // A copy for the checks at the end, because the original is moved into the manager on the next
  // step.
  auto const fresh = *tokens;
  // Spawned instead of run to its end, so that the second wave of callers overlaps with it.
  auto completing = runtime_.spawn(cold->complete_sign_in(std::move(*tokens), "user@example.com"));
  stampede(before_and_during);
  auto completed = run(completing.join());
  ASSERT_TRUE(completed && *completed);
  stampede(after);
  for (auto& caller : before_and_during) {
    auto token = run(caller.join());
    ASSERT_TRUE(token && *token);
    // Callers in the overlap may be served from either session, depending on their turn. A third
    // token would mean that one more refresh had taken place.
    EXPECT_TRUE(**token == "h.old.s" || **token == fresh.access_token) << **token;
  }
  for (auto& caller : after) {
    auto token = run(caller.join());
    ASSERT_TRUE(token && *token);
    // These callers asked after the sign-in was done, so the old session's token is no longer a
    // valid answer for them.
    EXPECT_EQ(**token, fresh.access_token);
  }
  EXPECT_EQ(run(cold->cached_access())->token, fresh.access_token);
  EXPECT_EQ(stored().refresh_token, fresh.refresh_token);
  EXPECT_EQ(fake_.requests_to("POST /v1/auth/refresh").size(), 1u);  // the old session's alone
}

// The service accepts the login but then refuses both the lookup with the new token and the
// refresh that follows. The caller still gets a user, the one from the login answer, while the
// file already records the session as expired.
TEST_F(ManagerTest, a_refused_lookup_and_refresh_at_sign_in_leave_the_file_expired_and_answer_the_sign_in_user) {
  fake_.script(object{{"unauthorizedNext", object{{"GET /v1/me", 1}}},
                      {"routes", object{{"POST /v1/auth/refresh",
                                         boost::json::array{object{{"status", 401},
                                                                   {"body", object{{"error", object{{"code", "invalid_token"}}}}}}}}}}});
  auto const user = sign_in();
  EXPECT_EQ(user.id, "u-1");
  auto const parsed = boost::json::parse(file_text()).as_object();
  // Compared with a good sign-in just refreshToken is gone. The version and the user stay, so
  // later writers go on counting from there.
  EXPECT_EQ(member_keys(parsed),
            "schemaVersion,nextCredentialVersion,credentialVersion,user,verifiedAt,verificationState,quarantined,");
  EXPECT_EQ(parsed.at("verificationState").as_string(), "session_expired");
  EXPECT_FALSE(run(manager()->cached_access()));
  auto next = run(manager()->access_token(false));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, AccountErrorCode::auth_required);
  // Still the one refresh from the sign-in: without a stored refresh token the manager answers
  // auth_required by itself and sends nothing.
  EXPECT_EQ(fake_.requests_to("POST /v1/auth/refresh").size(), 1u);
}

TEST_F(ManagerTest, one_refused_lookup_refreshes_and_asks_again) {
  fake_.script(object{{"unauthorizedNext", object{{"GET /v1/me", 1}}}});
  auto const user = sign_in();
  EXPECT_EQ(user.id, "u-1");
  std::vector<std::string> order;
  for (auto const& request : fake_.requests())
    order.push_back(std::string(request.at("method").as_string()) + " " + std::string(request.at("path").as_string()));
  EXPECT_EQ(order, (std::vector<std::string>{"POST /v1/auth/password/login", "GET /v1/me", "POST /v1/auth/refresh",
                                             "GET /v1/me"}));
  // Version 1 comes from the sign-in's commit and version 2 from the rotation after the refused
  // lookup.
  EXPECT_EQ(stored().credential_version, 2u);
}

TEST_F(ManagerTest, sign_in_errors_answer_exact_errors_and_leave_no_file) {
  // The request limit of 400 ms is far below the 3000 ms delay of the "slow" row, so that row ends
  // by time-out and the test stays short.
  auto const slow_timings = AccountTimings{.request_timeout = std::chrono::milliseconds(400),
                                           .lock_wait = std::chrono::milliseconds(300),
                                           .lock_stale_after = std::chrono::seconds(90),
                                           .lock_poll = std::chrono::milliseconds(20)};
  struct Case {
    char const* name;
    object answer;
    std::string error;
  };
  auto error_body = [](char const* code, char const* message) {
    return object{{"error", object{{"code", code}, {"message", message}}}};
  };
  // "body" is sent as JSON, "raw" as the bytes given. An HTTP refusal keeps its status in the
  // error, while a body that can't be used and a lost connection have none to report. A connection
  // closed before the head counts as a time-out and is retryable; one cut in the middle of the
  // body counts as an unreadable answer and is not.
  Case const cases[] = {
      {"429", object{{"status", 429}, {"body", error_body("too_many_attempts", "尝试太多")}},
       R"({"code":"too_many_attempts","message":"尝试太多","httpStatus":429,"serverCode":"too_many_attempts","retryable":true})"},
      {"403", object{{"status", 403}, {"body", error_body("forbidden", "封禁")}},
       R"({"code":"account_suspended","message":"封禁","httpStatus":403,"serverCode":"forbidden","retryable":false})"},
      {"400", object{{"status", 400}, {"body", error_body("too_many_requests", "请求太多")}},
       R"({"code":"rate_limited","message":"请求太多","httpStatus":400,"serverCode":"too_many_requests","retryable":false})"},
      {"500 empty", object{{"status", 500}, {"raw", ""}},
       R"({"code":"network","message":"账号服务返回错误","httpStatus":500,"retryable":true})"},
      {"502 html", object{{"status", 502}, {"raw", "<html>gateway</html>"}},
       R"({"code":"network","message":"账号服务返回错误","httpStatus":502,"retryable":true})"},
      {"204", object{{"status", 204}, {"raw", ""}},
       R"({"code":"invalid_response","message":"账号服务返回了无法解析的内容","retryable":false})"},
      {"malformed 200", object{{"status", 200}, {"body", object{{"accessToken", "only"}}}},
       R"({"code":"invalid_response","message":"账号服务返回了无法解析的内容","retryable":false})"},
      {"slow", object{{"status", 200}, {"body", object{}}, {"delayMs", 3000}},
       R"({"code":"network","message":"账号服务请求超时","retryable":true})"},
      {"closed before the head", object{{"close", "before-head"}},
       R"({"code":"network","message":"账号服务请求超时","retryable":true})"},
      {"closed mid-body", object{{"status", 200}, {"body", object{{"accessToken", "a"}, {"refreshToken", "r"}}}, {"close", "mid-body"}},
       R"({"code":"invalid_response","message":"账号服务返回了无法解析的内容","retryable":false})"},
  };
  auto const account = make_manager(fake_.base_url(), slow_timings);
  for (auto const& c : cases) {
    fake_.script(object{{"routes", object{{"POST /v1/auth/password/login", boost::json::array{c.answer}}}}});
    auto user = run(signin::sign_in(*account, signin::SessionFlow::password_login,
                                    {.email = "u@example.com", .password = "secret"}));
    ASSERT_FALSE(user) << c.name;
    EXPECT_EQ(user.error().to_json_text(), c.error) << c.name;
    // Checked after each row, so a failed sign-in can't leave a file that makes a later row look
    // right or wrong.
    EXPECT_FALSE(std::filesystem::exists(store_file())) << c.name;
  }
  // Nothing listens on this port, so the connection itself fails. That has its own message,
  // different from the time-out text in the table.
  auto refused = make_manager(fmt::format("http://127.0.0.1:{}", test_support::dead_port()));
  auto user = run(signin::sign_in(*refused, signin::SessionFlow::password_login,
                                  {.email = "u@example.com", .password = "secret"}));
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().to_json_text(), R"({"code":"network","message":"无法连接 Quillop 账号服务","retryable":true})");
}

TEST_F(ManagerTest, a_token_answer_that_cannot_go_out_or_keep_a_session_is_refused_and_stores_nothing) {
  // The access token is sent as it is in the Authorization line of later requests: a line
  // break in it would add the answer's own header lines to them. The credential file calls an
  // empty refresh token damaged and a blank one no session: kept, either would be a sign-in
  // answered as done that the next status shows signed out.
  struct Case {
    char const* name;
    std::string access;
    std::string refresh;
  };
  // The NUL row gives its length, 7 + 1 + 4 = 12, because a plain literal would end at the NUL and
  // leave an ordinary token. The "r-bad" rows have a usable refresh token, so the access token is
  // what gets them refused. The last row shows that blank means Unicode spaces too, not just ASCII
  // ones.
  Case const cases[] = {
      {"CR LF and a header", "h.e30.s\r\nContent-Type: text/evil", "r-bad"},
      {"LF alone", "h.e30.s\nContent-Type: text/evil", "r-bad"},
      {"NUL", std::string("h.e30.s\0tail", 12), "r-bad"},
      {"DEL", "h.e30.s\x7f", "r-bad"},
      {"an empty refresh token", "h.e30.s", ""},
      {"a refresh token of spaces", "h.e30.s", "   "},
      {"a refresh token of a tab and a line feed", "h.e30.s", "\t\n"},
      {"a refresh token of an ideographic space", "h.e30.s", "\u3000"},
  };
  std::string const refused = R"({"code":"invalid_response","message":"账号服务返回了无法解析的内容","retryable":false})";
  auto const account = manager();
  for (auto const& c : cases) {
    std::filesystem::remove(store_file());
    auto const tokens = object{{"accessToken", c.access}, {"refreshToken", c.refresh},
                               {"user", object{{"id", "u-9"}, {"email", "u@example.com"}}}};
    // The lookup is scripted to succeed, so a sign-in that wrongly got past the token check would
    // end as a success and be noticed.
    fake_.script(object{{"routes", object{{"POST /v1/auth/password/login",
                                           boost::json::array{object{{"status", 200}, {"body", tokens}}}},
                                          {"GET /v1/me", boost::json::array{me_answer("me-user")}}}}});
    auto user = run(signin::sign_in(*account, signin::SessionFlow::password_login,
                                    {.email = "u@example.com", .password = "secret"}));
    ASSERT_FALSE(user) << c.name;
    EXPECT_EQ(user.error().to_json_text(), refused) << c.name;
    EXPECT_FALSE(std::filesystem::exists(store_file())) << c.name;
  }

  // The same tokens in a refresh's answer: the rotated pair is not stored and nothing is cached.
  fake_.script(object{});
  sign_in();
  auto const file_before = file_text();
  auto const cached_before = run(account->cached_access());
  for (auto const& c : cases) {
    // Rows that test the access token get an ordinary refresh token here, while the blank ones are
    // kept. Either way one member alone is the cause of the refusal.
    auto const rotated = object{{"accessToken", c.access}, {"refreshToken", c.refresh == "r-bad" ? "r-next" : c.refresh}};
    fake_.script(object{{"routes", object{{"POST /v1/auth/refresh",
                                           boost::json::array{object{{"status", 200}, {"body", rotated}}}}}}});
    auto token = run(account->access_token(true));
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().to_json_text(), refused) << c.name;
    // A refused answer must leave the old pair fully in place, in the file and in the cache, so
    // that the session goes on.
    EXPECT_EQ(file_text(), file_before) << c.name;
    EXPECT_EQ(run(account->cached_access())->token, cached_before->token) << c.name;
  }
  // Looks at the requests from both halves of the test: if a line break had got through, the text
  // after it would show up as a header of a later request.
  for (auto const& request : fake_.requests())
    EXPECT_TRUE(request.at("contentType").is_null() || request.at("contentType").as_string() != "text/evil");
  fake_.script(object{});
  EXPECT_TRUE(run(account->status()).logged_in);
}

TEST_F(ManagerTest, answers_are_read_as_utf8_text_without_a_leading_byte_order_mark_and_with_stray_bytes_replaced) {
  // The bytes of an answer, sent as they are.
  auto bytes_answer = [](int status, std::string const& bytes) {
    // Sent as base64 because the script is itself JSON text and can't carry bytes that are not
    // valid UTF-8.
    return object{{"status", status}, {"rawBase64", text::base64_encode(bytes)}};
  };
  std::string const bom = "\xEF\xBB\xBF";
  std::string const replacement = "\xEF\xBF\xBD";
  auto const account = manager();

  // A token answer behind a byte-order mark signs in.
  fake_.script(object{{"routes",
                       object{{"POST /v1/auth/password/login",
                               boost::json::array{bytes_answer(
                                   200, bom + R"({"accessToken":"h.e30.s","refreshToken":"r-bom","user":{"id":"u-b","email":"b@x"}})")}},
                              {"GET /v1/me", boost::json::array{me_answer("me-user")}}}}});
  auto user = run(signin::sign_in(*account, signin::SessionFlow::password_login,
                                  {.email = "b@x", .password = "secret"}));
  ASSERT_TRUE(user) << user.error().to_json_text();
  EXPECT_EQ(user->id, "me-user");
  EXPECT_EQ(stored().refresh_token, "r-bom");

  // So does a rotation's answer.
  fake_.script(object{{"routes", object{{"POST /v1/auth/refresh",
                                         boost::json::array{bytes_answer(
                                             200, bom + R"({"accessToken":"h.e30.s2","refreshToken":"r-bom-2"})")}}}}});
  // Forced, because the sign-in above left a token in the cache that an unforced call would simply
  // return.
  auto token = run(account->access_token(true));
  ASSERT_TRUE(token) << token.error().to_json_text();
  EXPECT_EQ(*token, "h.e30.s2");
  EXPECT_EQ(stored().refresh_token, "r-bom-2");

  struct Case {
    char const* name;
    object answer;
    std::string expected;  // the answer's value, or the error, as compact JSON
  };
  // One leading mark is dropped. A second one stays in the text, where JSON allows no such
  // character. A stray byte becomes U+FFFD and the rest is still parsed, so an error keeps its
  // code; the cut sequence E2 82 becomes a single U+FFFD. The literals are split around the
  // escapes because "\xFFcd" would read the letters c and d as more hex digits.
  Case const cases[] = {
      {"a refusal whose message holds a stray byte keeps its code",
       bytes_answer(403, R"({"error":{"code":"forbidden","message":"ab)" "\xFF" R"(cd"}})"),
       R"({"code":"account_suspended","message":"ab)" + replacement +
           R"(cd","httpStatus":403,"serverCode":"forbidden","retryable":false})"},
      {"a refusal behind a byte-order mark keeps its code", bytes_answer(429, bom + R"({"error":{"code":"too_many_attempts","message":"m"}})"),
       R"({"code":"too_many_attempts","message":"m","httpStatus":429,"serverCode":"too_many_attempts","retryable":true})"},
      {"a success with a cut sequence", bytes_answer(200, R"({"name":"x)" "\xE2\x82" R"("})"),
       R"({"name":"x)" + replacement + R"("})"},
      {"two byte-order marks are one too many", bytes_answer(200, bom + bom + "{}"),
       R"({"code":"invalid_response","message":"账号服务返回了无法解析的内容","retryable":false})"},
  };
  for (auto const& c : cases) {
    fake_.script(object{{"routes", object{{"GET /v1/probe", boost::json::array{c.answer}}}}});
    auto answer = run(account->api()->call("GET", "/v1/probe", std::nullopt, std::nullopt));
    // Puts both outcomes into one text, so a row can expect a value or an error without a flag of
    // its own.
    EXPECT_EQ(answer ? json::serialize(answer->value) : answer.error().to_json_text(), c.expected) << c.name;
  }
}

// `units` as UTF-16 bytes in the order asked, for answers the fake sends as they are.
std::string utf16_bytes(std::u16string_view units, std::endian order) {
  // Goes unit by unit without pairing surrogates, so a lone surrogate can be produced on purpose.
  // U+4F60 gives the bytes 4F 60 in big-endian order and 60 4F in little-endian order.
  std::string out;
  for (char16_t const unit : units) {
    auto const high = static_cast<char>(unit >> 8);
    auto const low = static_cast<char>(unit & 0xFF);
    if (order == std::endian::big) {
      out += high;
      out += low;
    } else {
      out += low;
      out += high;
    }
  }
  return out;
}

TEST_F(ManagerTest, answers_are_read_in_the_charset_their_content_type_names) {
  auto const account = manager();
  // A refusal whose message is `message`, already in the answer's charset.
  auto refusal = [](std::string const& message) {
    // Everything but the message is ASCII, which has the same bytes in the single-byte charsets,
    // GBK and Shift_JIS used here. UTF-16 does not share them and needs the helper below.
    return R"({"error":{"code":"forbidden","message":")" + message + R"("}})";
  };
  auto utf16_refusal = [](std::u16string_view message, std::endian order) {
    return utf16_bytes(u"{\"error\":{\"code\":\"forbidden\",\"message\":\"" + std::u16string(message) + u"\"}}",
                       order);
  };
  std::string const bom = "\xEF\xBB\xBF";
  std::string const little_mark = "\xFF\xFE";
  std::string const big_mark = "\xFE\xFF";
  std::string const replacement = "\xEF\xBF\xBD";
  struct Case {
    char const* name;
    std::string content_type;
    std::string body;
    std::string message;
  };
  // A byte-order mark decides first, then the charset label, and UTF-8 is used when the label is
  // missing, empty or unknown. Labels follow the web's usage: iso-8859-1 and us-ascii mean
  // windows-1252, which is why byte 93 reads as a curly quote. In the cut GBK and Shift_JIS rows
  // the lead byte is followed by the closing quote of the JSON text; that quote must survive the
  // replacement, or the body would no longer parse.
  Case const cases[] = {
      {"windows-1252", "application/json; charset=windows-1252", refusal("caf\xE9 \x80"), "café €"},
      {"iso-8859-1 is read as windows-1252", "application/json; charset=iso-8859-1", refusal("\x93" "caf\xE9\x94"),
       "“café”"},
      {"us-ascii is read as windows-1252", "application/json; charset=us-ascii", refusal("d\xE9j\xE0"), "déjà"},
      {"GBK", "application/json; charset=GBK", refusal("\xC4\xE3\xBA\xC3"), "你好"},
      {"gb2312 is read as gb18030", "text/json;charset=gb2312", refusal("\xC8\xD5\xB1\xBE"), "日本"},
      {"Shift_JIS", "application/json; charset=Shift_JIS", refusal("\x93\xFA\x96\x7B"), "日本"},
      {"UTF-16LE", "application/json; charset=utf-16le", utf16_refusal(u"你好", std::endian::little), "你好"},
      {"UTF-16BE", "application/json; charset=UTF-16BE", utf16_refusal(u"你好", std::endian::big), "你好"},
      {"utf-16 is little-endian", "application/json; charset=utf-16", utf16_refusal(u"日本", std::endian::little),
       "日本"},
      {"a quoted charset", "application/json; charset=\"gbk\"", refusal("\xC4\xE3\xBA\xC3"), "你好"},
      {"an upper-case name after another parameter", "application/json;Format=flowed; CHARSET=SHIFT_JIS",
       refusal("\x93\xFA\x96\x7B"), "日本"},
      {"an unknown label reads as UTF-8", "application/json; charset=x-no-such-charset", refusal("你好\xFF"),
       "你好" + replacement},
      {"an empty label reads as UTF-8", "application/json; charset=", refusal("你好"), "你好"},
      {"an empty quoted label reads as UTF-8", "application/json; charset=\"\"", refusal("你好"), "你好"},
      {"no charset reads as UTF-8", "application/json", refusal("你好\xFF"), "你好" + replacement},
      {"a cut GBK sequence", "application/json; charset=gbk", refusal("a\xC4"), "a" + replacement},
      {"a Shift_JIS lead byte without its trail", "application/json; charset=shift_jis", refusal("b\x82"),
       "b" + replacement},
      {"a lone UTF-16 surrogate", "application/json; charset=utf-16le",
       utf16_refusal(std::u16string(1, char16_t(0xD800)) + u"x", std::endian::little), replacement + "x"},
      {"a byte-order mark dropped under charset=utf-8", "application/json; charset=utf-8", bom + refusal("你好"),
       "你好"},
      {"a UTF-8 byte-order mark outranks the label", "application/json; charset=windows-1252",
       bom + refusal("你好"), "你好"},
      {"a UTF-16 byte-order mark is dropped", "application/json; charset=utf-16le",
       little_mark + utf16_refusal(u"你好", std::endian::little), "你好"},
      {"a big-endian mark outranks a little-endian label", "application/json; charset=utf-16",
       big_mark + utf16_refusal(u"你好", std::endian::big), "你好"},
  };
  for (auto const& c : cases) {
    fake_.script(object{
        {"routes", object{{"GET /v1/probe", boost::json::array{object{{"status", 403},
                                                                      {"contentType", c.content_type},
                                                                      {"rawBase64", text::base64_encode(c.body)}}}}}}});
    auto answer = run(account->api()->call("GET", "/v1/probe", std::nullopt, std::nullopt));
    ASSERT_FALSE(answer) << c.name;
    // The code comes from the body's "forbidden", so the whole text was decoded and parsed, not
    // just its message.
    EXPECT_EQ(answer.error().code, AccountErrorCode::account_suspended) << c.name;
    EXPECT_EQ(answer.error().message, c.message) << c.name;
  }

  // A success in another charset reads as its text.
  fake_.script(object{{"routes", object{{"GET /v1/probe",
                                         boost::json::array{object{{"status", 200},
                                                                   {"contentType", "application/json; charset=gbk"},
                                                                   {"rawBase64", text::base64_encode(
                                                                                     "{\"name\":\"\xC4\xE3\"}")}}}}}}});
  auto success = run(account->api()->call("GET", "/v1/probe", std::nullopt, std::nullopt));
  ASSERT_TRUE(success) << success.error().to_json_text();
  EXPECT_EQ(json::serialize(success->value), R"({"name":"你"})");

  // The rotation reads its answer the same way, a success and a refusal alike.
  sign_in();
  // Two answers in order: the first forced refresh gets the UTF-16 pair, the second gets the
  // Shift_JIS refusal.
  fake_.script(object{
      {"routes",
       object{{"POST /v1/auth/refresh",
               boost::json::array{
                   object{{"status", 200},
                          {"contentType", "application/json; charset=utf-16le"},
                          {"rawBase64", text::base64_encode(utf16_bytes(
                                            u"{\"accessToken\":\"h.e30.s16\",\"refreshToken\":\"r-16\"}",
                                            std::endian::little))}},
                   object{{"status", 401},
                          {"contentType", "application/json; charset=shift_jis"},
                          {"rawBase64",
                           text::base64_encode(R"({"error":{"code":"invalid_token","message":")" "\x93\xFA\x96\x7B" R"("}})")}}}}}}});
  auto rotated = run(account->access_token(true));
  ASSERT_TRUE(rotated) << rotated.error().to_json_text();
  EXPECT_EQ(*rotated, "h.e30.s16");
  EXPECT_EQ(stored().refresh_token, "r-16");
  auto refused = run(account->access_token(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AccountErrorCode::session_expired);
  EXPECT_EQ(refused.error().message, "日本");
}

TEST_F(ManagerTest, local_checks_come_before_any_request_and_bodies_go_out_sorted) {
  struct Case {
    signin::SessionFlow flow;
    signin::Credentials credentials;
    std::string message;
  };
  // The first row is wrong in its email, its code and its password, and the message names the
  // email, so the email is checked first. The password is trimmed before it is judged, so a space
  // and a tab count as none.
  Case const refused[] = {
      {signin::SessionFlow::register_verify, {.email = "no-at", .code = "x", .password = " "}, "邮箱格式不正确"},
      {signin::SessionFlow::register_verify, {.email = "a@b", .code = "12345", .password = "p"}, "验证码是 6 位数字"},
      {signin::SessionFlow::reset_confirm, {.email = "a@b", .code = "1234567", .password = "p"}, "验证码是 6 位数字"},
      {signin::SessionFlow::reset_confirm, {.email = "a@b", .code = "１２３４５６", .password = "p"}, "验证码是 6 位数字"},
      {signin::SessionFlow::password_login, {.email = "a@b", .password = " \t "}, "请输入密码"},
  };
  for (auto const& c : refused) {
    auto user = run(signin::sign_in(*manager(), c.flow, c.credentials));
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message, c.message);
  }
  // The refused rows must not have reached the service, not even with a partial request.
  EXPECT_TRUE(fake_.requests().empty());

  auto user = run(signin::sign_in(*manager(), signin::SessionFlow::register_verify,
                                  {.email = " New@Example.com ", .code = " 123456\n", .password = "  pw  ",
                                   .device_label = std::string("  ")}));
  ASSERT_TRUE(user) << user.error().message;
  auto const verify = fake_.requests_to("POST /v1/auth/register/verify").at(0);
  // Members go out in alphabetical order and values trimmed, the password included. The device id
  // is added by the manager, and a label of blanks is left out instead of being sent empty.
  EXPECT_EQ(verify.at("body").as_string(),
            R"({"code":"123456","deviceId":"device-1","email":"new@example.com","password":"pw"})");
  EXPECT_EQ(verify.at("contentType").as_string(), "application/json");
  // A sign-in request carries no access token, even if an earlier session exists.
  EXPECT_TRUE(verify.at("authorization").is_null());

  ASSERT_TRUE(run(signin::sign_in(*manager(), signin::SessionFlow::password_login,
                                  {.email = "a@b", .password = "p", .device_label = std::string(" Desk ")})));
  EXPECT_EQ(fake_.requests_to("POST /v1/auth/password/login").at(0).at("body").as_string(),
            R"({"deviceId":"device-1","deviceLabel":"Desk","email":"a@b","password":"p"})");
  ASSERT_TRUE(run(signin::request_code(*manager(), signin::CodeFlow::reset_password, " A@B ")));
  EXPECT_EQ(fake_.requests_to("POST /v1/auth/password/reset/start").at(0).at("body").as_string(), R"({"email":"a@b"})");
}

TEST_F(ManagerTest, sign_out_revokes_with_the_cached_token_logs_one_line_and_forgets_everything) {
  sign_in();
  // Gives the relay's token store something to lose, so the check further down can show that a
  // sign-out empties it too.
  run(relay_->store({.token = "relay", .expires_at = 1}));
  auto const cached = run(manager()->cached_access());
  ASSERT_TRUE(cached && cached->session_id);
  // Starts after the sign-in, so the counts below concern lines written by the sign-outs.
  test_support::LogCapture log;
  auto first = run(manager()->logout());
  ASSERT_TRUE(first);
  EXPECT_EQ(json::to_text(*first), R"({"ok":true})");
  auto const revokes = fake_.requests_to("POST /v1/auth/logout");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].at("authorization").as_string(), "Bearer " + cached->token);
  EXPECT_EQ(revokes[0].at("body").as_string(), "{}");
  EXPECT_EQ(log.count(log::LogLevel::info,
                      fmt::format("[quillop-account] logout sessionId=Some(\"{}\") revokeFailed=false", *cached->session_id)),
            1u);
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  EXPECT_FALSE(run(relay_->entry()));
  EXPECT_EQ(run(manager()->access_token(false)).error().code, AccountErrorCode::auth_required);

  auto second = run(manager()->logout());
  ASSERT_TRUE(second);
  // With no token left there is nothing to revoke with. The sign-out still succeeds locally, sends
  // no request, and reports the missing revocation through revokeFailed, a member that is left out
  // when the revocation worked.
  EXPECT_EQ(json::to_text(*second), R"({"ok":true,"revokeFailed":true})");
  EXPECT_EQ(log.count(log::LogLevel::info, "[quillop-account] logout sessionId=None revokeFailed=true"), 1u);
  EXPECT_EQ(fake_.requests_to("POST /v1/auth/logout").size(), 1u);
  // The log may name the session id but not the access token that belongs to it.
  for (auto const& [level, line] : log.lines()) EXPECT_EQ(line.find(cached->token), std::string::npos) << line;
}

TEST_F(ManagerTest, a_sign_out_whose_file_cannot_go_still_forgets_the_token_and_says_so) {
  sign_in();
  std::filesystem::remove(store_file());
  // A folder in the place of the credential file is what makes the removal fail.
  std::filesystem::create_directory(store_file());
  auto result = run(manager()->logout());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_json_text(), R"({"code":"internal","message":"无法删除登录凭据","retryable":false})");
  // The failed removal is reported, yet the token in memory is dropped all the same, so this
  // process can't go on using the session.
  EXPECT_FALSE(run(manager()->cached_access()));
}

TEST_F(ManagerTest, a_failed_commit_or_an_unanswered_refresh_changes_neither_the_file_nor_the_cache) {
  sign_in();
  auto const before = run(manager()->cached_access());
  auto const file_before = file_text();

  // The connection closes without an answer, so the manager can't tell whether the service rotated
  // the pair. It keeps the old one and reports an error that may be retried.
  fake_.script(object{{"routes", object{{"POST /v1/auth/refresh", boost::json::array{object{{"close", "before-head"}}}}}}});
  auto unanswered = run(manager()->access_token(true));
  ASSERT_FALSE(unanswered);
  // A refresh without an answer gets the "cannot connect" text. The same closed connection during
  // a password login is reported as a time-out instead.
  EXPECT_EQ(unanswered.error().to_json_text(),
            R"({"code":"network","message":"无法连接 Quillop 账号服务","retryable":true})");
  EXPECT_EQ(file_text(), file_before);
  EXPECT_EQ(run(manager()->cached_access())->token, before->token);

  // A second sign-in whose commit cannot read the file: nothing of the new session is cached,
  // so no request goes out as the new account.
  std::filesystem::remove(store_file());
  std::filesystem::create_directory(store_file());
  auto answer = run(manager()->api()->call("POST", "/v1/auth/password/login", boost::json::value(object{}), std::nullopt));
  ASSERT_TRUE(answer);
  auto tokens = api_decode::typed<wire::WireAuthTokens>(*answer);
  ASSERT_TRUE(tokens);
  // Taken before the tokens are moved into the call below.
  auto const new_token = tokens->access_token;
  auto failed = run(manager()->complete_sign_in(std::move(*tokens), "user@example.com"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_json_text(), R"({"code":"internal","message":"无法读取登录凭据","retryable":false})");
  // The cache is filled after the commit has worked. In the other order a failed commit would
  // leave the process acting as an account that the file doesn't know.
  EXPECT_EQ(run(manager()->cached_access())->token, before->token);
  // Makes the check above meaningful: if the fake had handed out the same token twice, an
  // overwritten cache would go unnoticed.
  EXPECT_NE(before->token, new_token);
}

// The rotation's refresh goes out through a client of the handout thread's own: it keeps the
// account client's request time-out, and one that runs out leaves the file, the cache and the
// lock folder as they were for the next caller.
TEST_F(ManagerTest, a_rotation_refresh_keeps_the_request_time_out_of_the_account_client) {
  sign_in();
  auto const file_before = file_text();
  // The first answer takes 3000 ms against a limit of 300 ms, the second comes at once. Each
  // refresh uses up one of them.
  fake_.script(object{{"routes", object{{"POST /v1/auth/refresh",
                                          boost::json::array{refresh_answer("h.late.s", "r-late", 3000),
                                                             refresh_answer("h.next.s", "r-next")}}}}});
  auto timings = short_timings();
  timings.request_timeout = std::chrono::milliseconds(300);
  auto cold = make_manager(fake_.base_url(), timings);
  auto late = run(cold->access_token(false));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_json_text(), R"({"code":"network","message":"无法连接 Quillop 账号服务","retryable":true})");
  EXPECT_EQ(file_text(), file_before);
  EXPECT_FALSE(run(cold->cached_access()));
  // A lock left behind would make the next call wait for it and end as store_busy.
  EXPECT_FALSE(std::filesystem::exists(store::lock_path(store_file())));
  // The same manager recovers by itself: the failed rotation is not remembered, and the stored
  // refresh token is sent again.
  auto next = run(cold->access_token(false));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "h.next.s");
  EXPECT_EQ(stored().refresh_token, "r-next");
}

TEST_F(ManagerTest, a_sign_in_during_a_rotation_of_the_old_session_keeps_the_new_token) {
  sign_in();
  // The old session's rotation is answered late; the new sign-in arrives while it waits.
  fake_.script(object{{"routes", object{{"POST /v1/auth/refresh",
                                          boost::json::array{object{{"status", 200},
                                                                    {"body", object{{"accessToken", "h.old.s"},
                                                                                    {"refreshToken", "old-rotated"}}},
                                                                    {"delayMs", 300}}}}}}});
  // Forced, because the token from sign_in() is still good and would be returned without a
  // refresh.
  auto rotation = runtime_.spawn(manager()->access_token(true));
  while (fake_.requests_to("POST /v1/auth/refresh").empty()) std::this_thread::yield();
  auto answer = run(manager()->api()->call("POST", "/v1/auth/password/login", boost::json::value(object{}), std::nullopt));
  auto tokens = api_decode::typed<wire::WireAuthTokens>(*answer);
  ASSERT_TRUE(tokens);
  auto const fresh = *tokens;
  ASSERT_TRUE(run(manager()->complete_sign_in(std::move(*tokens), "user@example.com")));
  auto rotated = run(rotation.join());
  ASSERT_TRUE(rotated && *rotated);
  // The caller of the old rotation still gets the token its refresh produced, though that token is
  // neither cached nor stored any more.
  EXPECT_EQ(**rotated, "h.old.s");
  EXPECT_EQ(run(manager()->cached_access())->token, fresh.access_token);
  EXPECT_EQ(stored().refresh_token, fresh.refresh_token);
}

TEST_F(ManagerTest, a_sign_out_with_a_stale_token_refreshes_first_and_revokes_with_the_new_one) {
  sign_in();
  auto const old_token = run(manager()->cached_access())->token;
  // The cached token is now expired by the manager's clock, so it can't be used for the revocation
  // as it is.
  clock_.advance(std::chrono::hours(2));  // past the fake's one-hour expiry
  auto result = run(manager()->logout());
  ASSERT_TRUE(result);
  EXPECT_EQ(json::to_text(*result), R"({"ok":true})");
  std::vector<std::string> order;
  for (auto const& request : fake_.requests()) order.push_back(std::string(request.at("path").as_string()));
  ASSERT_GE(order.size(), 2u);
  // Refresh first, then revoke: the service has to recognise the token that asks for the sign-out.
  // Just the last two requests are compared, since the sign-in's come before them.
  EXPECT_EQ(order[order.size() - 2], "/v1/auth/refresh");
  EXPECT_EQ(order.back(), "/v1/auth/logout");
  auto const revoke = fake_.requests_to("POST /v1/auth/logout").at(0);
  EXPECT_NE(revoke.at("authorization").as_string(), "Bearer " + old_token);
}

TEST(AccountService, a_manager_that_cannot_be_made_is_tried_again_on_the_next_call) {
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  test_support::ScratchDir home;
  auto http = std::make_shared<net::HttpClient>(runtime.io_context());
  QuillopAccountService service(ServiceContext{.runtime = &runtime, .clock = &clock, .http = http});
  {
    // With HOME empty there is no folder to derive the store path from, so making the manager
    // fails.
    test_support::ScopedVariable no_home("HOME", "");
    // The second attempt shows that the failure is worked out again and does not break the service
    // object.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto made = service.manager();
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().to_json_text(), R"({"code":"internal","message":"无法确定 Quillop 数据目录","retryable":false})");
    }
  }
  test_support::ScopedVariable with_home("HOME", home.path().string());
  auto first = service.manager();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->store_path(), home / ".quillop" / "credentials" / "quillop-account.json");
  test_support::ScopedVariable moved("HOME", (home / "elsewhere").string());
  // Once made, the manager is kept: HOME has changed, but the same object comes back with its old
  // store path.
  EXPECT_EQ(*service.manager(), *first);
}

// The id is read on the blocking pool until a read gives one; from then on that id is
// answered without a read, whatever the source would say.
TEST(AccountManager, the_device_id_is_read_until_one_is_given_and_then_kept) {
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  test_support::ScratchDir home;
  auto http = std::make_shared<net::HttpClient>(runtime.io_context());
  // Atomic because the reader runs on a thread of the blocking pool while the test reads the count
  // on its own.
  std::atomic<int> reads = 0;
  QuillopAccountService service(ServiceContext{
      .runtime = &runtime,
      .clock = &clock,
      .http = http,
      .store_path = home / "quillop-account.json",
      .base_url = "http://127.0.0.1:9",
      .device_id = [&reads]() -> std::expected<std::string, std::string> {
        // Each read would give another id, so the answers reveal how often the source was asked:
        // read 1 fails, read 2 gives "device-2", and a third would give "device-3".
        int const read = ++reads;
        if (read == 1) return std::unexpected("the id file is busy");
        return "device-" + std::to_string(read);
      }});
  auto manager = service.manager();
  ASSERT_TRUE(manager);
  auto failed = runtime.block_on((*manager)->current_device_id());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_json_text(), R"({"code":"internal","message":"无法取得本机设备标识","retryable":false})");
  for (int call = 0; call < 3; ++call) {
    auto id = runtime.block_on((*manager)->current_device_id());
    ASSERT_TRUE(id) << call;
    EXPECT_EQ(*id, "device-2") << call;
  }
  EXPECT_EQ(reads, 2);
}

TEST_F(ManagerTest, the_status_drops_a_refused_session_only_while_its_token_is_current) {
  sign_in();
  auto const cached = run(manager()->cached_access());
  // The refused token is compared with the cached one. A refusal that belongs to an older token
  // says nothing about the present session, which may have been rotated or replaced in the
  // meantime.
  run(manager()->drop_session_refused_with("an older token"));
  EXPECT_TRUE(stored().refresh_token);
  EXPECT_TRUE(run(manager()->cached_access()));
  // Now the tokens match: the refresh token leaves the file, the state becomes session_expired,
  // and the cache is emptied.
  run(manager()->drop_session_refused_with(cached->token));
  EXPECT_FALSE(stored().refresh_token);
  EXPECT_EQ(stored().verification_state, "session_expired");
  EXPECT_FALSE(run(manager()->cached_access()));
}

TEST_F(ManagerTest, the_lock_of_a_live_holder_makes_the_wait_busy_and_a_dead_holders_lock_is_broken) {
  sign_in();
  auto cold = make_manager(fake_.base_url());
  auto const lock = store::lock_path(store_file());
  {
    test_support::SleepingChild live;
    std::filesystem::create_directory(lock);
    // Process id and start time of a running child, so the lock counts as live and has to be
    // waited for.
    test_support::write_file(lock / "owner", fmt::format("vesk:{}:{}\n", live.pid(),
                                                         *fs::file_lock::process_start_time_ms(live.pid())));
    auto busy = run(cold->access_token(false));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_json_text(), R"({"code":"store_busy","message":"登录凭据正在更新，请稍后重试","retryable":false})");
    // The lock comes before the request. A refresh sent without it could rotate the pair while
    // another process is writing the file.
    EXPECT_TRUE(fake_.requests_to("POST /v1/auth/refresh").empty());
  }
  // The same lock folder, now owned by a process that no longer exists. It is broken at once,
  // without waiting for it to grow stale, and the folder is gone after the call.
  test_support::write_file(lock / "owner", fmt::format("vesk:{}:1\n", test_support::dead_pid()));
  auto token = run(cold->access_token(false));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(ManagerTest, status_signed_out_and_with_the_service_down) {
  auto signed_out = run(manager()->status());
  EXPECT_EQ(json::to_text(signed_out), R"({"loggedIn":false,"passwordLoginEnabled":true,"wechatEnabled":true})");
  // Without a stored session there is no user to look up. The sign-in options in the answer are
  // still asked for.
  EXPECT_TRUE(fake_.requests_to("GET /v1/me").empty());

  auto down = make_manager(fmt::format("http://127.0.0.1:{}", test_support::dead_port()));
  // With the service unreachable, password login is shown as off and wechatEnabled is left out,
  // instead of the whole status failing.
  EXPECT_EQ(json::to_text(run(down->status())), R"({"loggedIn":false,"passwordLoginEnabled":false})");

  // A damaged file reads as signed out; the next commit sets it aside.
  std::filesystem::create_directories(store_file().parent_path());
  // Valid JSON but without the members a credential file needs, so it counts as damaged.
  test_support::write_file(store_file(), "{}");
  EXPECT_EQ(json::to_text(run(manager()->status())),
            R"({"loggedIn":false,"passwordLoginEnabled":true,"wechatEnabled":true})");
  sign_in();
  // The damaged file gives no version to go on from, so counting starts again at 1.
  EXPECT_EQ(stored().credential_version, 1u);
  std::size_t set_aside = 0;
  // The old content is kept under another name next to the new file, not overwritten.
  for (auto const& entry : std::filesystem::directory_iterator(store_file().parent_path()))
    if (entry.path().filename().string().starts_with("quillop-account.corrupt-")) ++set_aside;
  EXPECT_EQ(set_aside, 1u);
}

TEST_F(ManagerTest, status_with_the_service_down_still_answers_what_the_file_holds) {
  auto down = make_manager(fmt::format("http://127.0.0.1:{}", test_support::dead_port()));
  // Signed out with a failure kept in the file: that failure is the answer's.
  QuillopCredentialStore expired;
  expired.verification_state = "session_expired";
  expired.last_auth_error = AccountError::local(AccountErrorCode::session_expired, "kept");
  ASSERT_TRUE(store::write_store(store_file(), expired));
  EXPECT_EQ(json::to_text(run(down->status())),
            R"({"loggedIn":false,"lastAuthError":{"code":"session_expired","message":"kept","retryable":false},)"
            R"("passwordLoginEnabled":false})");

  // Signed in: the stored user, with the failure of its lookup.
  sign_in();
  // The sign-in went through the working manager; this one shares its file but can't reach the
  // service. Its lookup failure is a network error, which says nothing about the session, so the
  // login stands and the file keeps its refresh token.
  auto status = run(down->status());
  EXPECT_TRUE(status.logged_in);
  ASSERT_TRUE(status.user);
  EXPECT_EQ(status.user->id, "u-1");
  ASSERT_TRUE(status.last_auth_error);
  EXPECT_EQ(status.last_auth_error->code, AccountErrorCode::network);
  EXPECT_FALSE(status.wechat_enabled);
  EXPECT_TRUE(stored().refresh_token);
}

TEST_F(ManagerTest, status_signed_in_reads_user_membership_and_slots) {
  // Leaves gaps on purpose: wechat has no "enabled" and reads as false, deviceSlots has no "used"
  // and reads as 0, and periodEnd is a number that comes out as text. The plan's code and name
  // move up into the membership.
  fake_.script(object{
      {"providers", boost::json::array{object{{"type", "password"}, {"enabled", true}}, object{{"type", "wechat"}}}},
      {"subscription", object{{"subscription", object{{"status", "active"}, {"periodEnd", 1700000000},
                                                      {"plan", object{{"code", "pro"}, {"name", "Pro"}}}}},
                              {"deviceSlots", object{{"quota", 3}}}}}});
  sign_in();
  auto status = run(manager()->status());
  EXPECT_EQ(json::to_text(status),
            R"({"loggedIn":true,"user":{"id":"u-1","email":"user@example.com","status":"active","createdAt":"",)"
            R"("displayName":"Fake User","avatarUrl":""},"membership":{"free":false,"planCode":"pro","planName":"Pro",)"
            R"("periodEnd":"1700000000","status":"active"},"deviceSlots":{"quota":3,"used":0},)"
            R"("passwordLoginEnabled":true,"wechatEnabled":false})");

  // Two refusals: the first leads to a refresh, and the second, with the fresh token, is final.
  // The session is then dropped from the file as well.
  fake_.script(object{{"unauthorizedNext", object{{"GET /v1/me", 2}}}});
  auto expired = run(manager()->status());
  EXPECT_FALSE(expired.logged_in);
  ASSERT_TRUE(expired.last_auth_error);
  EXPECT_EQ(expired.last_auth_error->code, AccountErrorCode::session_expired);
  EXPECT_EQ(expired.last_auth_error->http_status, 401);
  EXPECT_FALSE(stored().refresh_token);
  EXPECT_EQ(stored().verification_state, "session_expired");
}

TEST_F(ManagerTest, status_keeps_the_stored_user_when_the_lookup_fails_otherwise) {
  sign_in();
  // Both lookups fail, but neither is a refusal of the token, so the session is kept and the user
  // comes from the file.
  fake_.script(object{{"routes", object{{"GET /v1/me", boost::json::array{object{{"close", "before-head"}}}},
                                         {"GET /v1/subscriptions/current",
                                          boost::json::array{object{{"status", 500}, {"raw", ""}}}}}}});
  auto status = run(manager()->status());
  EXPECT_TRUE(status.logged_in);
  ASSERT_TRUE(status.user);
  EXPECT_EQ(status.user->id, "u-1");
  EXPECT_FALSE(status.membership);
  EXPECT_FALSE(status.device_slots);
  ASSERT_TRUE(status.last_auth_error);
  EXPECT_EQ(status.last_auth_error->code, AccountErrorCode::network);
  EXPECT_TRUE(stored().refresh_token);

  fake_.script(object{{"routes", object{{"GET /v1/subscriptions/current",
                                          boost::json::array{object{{"status", 500}, {"raw", ""}}}}}}});
  // Now the user lookup works and the subscription alone fails, which reads as a free membership.
  // In the case above, where both failed, the membership was left out.
  EXPECT_EQ(json::to_text(run(manager()->status()).membership), R"({"free":true})");
}

TEST_F(ManagerTest, wechat_sessions_pend_sign_in_or_expire) {
  auto qr = run(signin::wechat_qrcode(*manager()));
  ASSERT_TRUE(qr);
  // The marker is added to the service's URL, which already has a query, hence the "&".
  EXPECT_EQ(qr->qrcode_url, "https://open.example.test/connect/qr?appid=x&self_redirect=true");
  EXPECT_EQ(qr->expires_in, 300);
  EXPECT_EQ(fake_.requests().at(0).at("path").as_string(), "/v1/auth/wechat/qrcode?embed=1");

  // The state comes back with spaces around it and is trimmed before it is sent. No label is given
  // and none goes out.
  auto pending = run(signin::wechat_poll(*manager(), " " + qr->state + " ", std::nullopt));
  ASSERT_TRUE(pending);
  EXPECT_EQ(json::to_text(*pending), R"({"status":"pending"})");
  EXPECT_EQ(fake_.requests_to("POST /v1/auth/wechat/poll").at(0).at("body").as_string(),
            "{\"state\":\"" + qr->state + "\"}");

  fake_.script(object{{"wechatStatus", "authorized"}});
  // One poll does the whole rest once the code is authorized: it claims the tokens, commits them
  // and looks up the user. The device id and label belong to the claim, not to the poll.
  auto ready = run(signin::wechat_poll(*manager(), qr->state, std::string(" Phone ")));
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->status, "ready");
  ASSERT_TRUE(ready->user);
  EXPECT_EQ(ready->user->id, "u-1");
  EXPECT_EQ(fake_.requests_to("POST /v1/auth/wechat/claim").at(0).at("body").as_string(),
            "{\"deviceId\":\"device-1\",\"deviceLabel\":\"Phone\",\"state\":\"" + qr->state + "\"}");
  EXPECT_TRUE(stored().refresh_token);

  // The poll says authorized but the claim still says pending and brings no tokens. This is
  // reported as expired, so the person starts over with a new code instead of polling on.
  fake_.script(object{{"wechatStatus", "authorized"},
                      {"routes", object{{"POST /v1/auth/wechat/claim",
                                         boost::json::array{object{{"body", object{{"status", "pending"}}}}}}}}});
  auto expired = run(signin::wechat_poll(*manager(), qr->state, std::nullopt));
  ASSERT_TRUE(expired);
  EXPECT_EQ(json::to_text(*expired), R"({"status":"expired"})");

  // A state that is empty after trimming can't name a session and is an error, unlike the expired
  // session above, which is a normal answer.
  auto blank = run(signin::wechat_poll(*manager(), "   ", std::nullopt));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "扫码会话已失效，请重新发起");
}

}  // namespace
}  // namespace quillop::quillop_account
