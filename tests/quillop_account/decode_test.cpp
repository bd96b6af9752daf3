/*
 * Runs the account code's decoding and local checks over tables of inputs and expected results,
 * with no service running. Server answers pass through api_decode in two stages: status and text
 * become a JSON body or an AccountError, then typed() turns a body into a wire record. The other
 * tests cover the claims of an access token, what a person types in, and the service address. The
 * last test also sets environment variables and writes a config file into a scratch home, because
 * base_url() reads both.
 */
#include "quillop_account/api.hpp"
#include "quillop_account/api_decode.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/signin.hpp"
#include "quillop_account/store.hpp"

#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

namespace quillop::quillop_account {
namespace {

using Code = AccountErrorCode;

// The body's error.code decides first, and the HTTP status decides when that code is missing or
// unknown: 503 with quota_exceeded gives quota_exceeded, 403 with "odd" gives session_expired.
// server_code keeps the text as sent, even an unknown one.
TEST(AccountErrors, answers_map_by_server_code_then_by_status) {
  struct Case {
    unsigned status;
    std::string body;
    Code code;
    std::optional<std::string> server_code;
    std::string message;
    // Follows the status, not the code: in this table 429 and the 5xx rows can be tried again, so
    // quota_exceeded under 503 is retryable while too_many_requests under 400 is not.
    bool retryable;
  };
  // Server codes have their own vocabulary: too_many_requests maps to rate_limited, but a body
  // that itself says rate_limited is unknown and falls back to its status. A missing message gets
  // the default text, an empty one stays empty, and a numeric code counts as none while its
  // message is still used.
  Case const cases[] = {
      {403, R"({"error":{"code":"forbidden","message":"停用"}})", Code::account_suspended, "forbidden", "停用", false},
      {403, R"({"error":{"code":"odd"}})", Code::session_expired, "odd", "账号服务返回错误", false},
      {429, R"({"error":{"code":"too_many_attempts","message":"慢点"}})", Code::too_many_attempts,
       "too_many_attempts", "慢点", true},
      {503, R"({"error":{"code":"quota_exceeded","message":"q"}})", Code::quota_exceeded, "quota_exceeded", "q", true},
      {400, R"({"error":{"code":"too_many_requests","message":"r"}})", Code::rate_limited, "too_many_requests", "r",
       false},
      {400, R"({"error":{"code":"rate_limited"}})", Code::internal, "rate_limited", "账号服务返回错误", false},
      {401, R"({"error":{"code":"session_expired"}})", Code::session_expired, "session_expired", "账号服务返回错误",
       false},
      {400, R"({"error":{"code":5,"message":"m"}})", Code::internal, std::nullopt, "m", false},
      {429, R"({"error":"slow down"})", Code::rate_limited, std::nullopt, "账号服务返回错误", true},
      {400, R"({"error":{"code":"code_invalid","message":""}})", Code::code_invalid, "code_invalid", "", false},
      {500, "", Code::network, std::nullopt, "账号服务返回错误", true},
      {502, "<html>bad gateway</html>", Code::network, std::nullopt, "账号服务返回错误", true},
      {302, "{}", Code::internal, std::nullopt, "账号服务返回错误", false},
  };
  for (auto const& c : cases) {
    auto const error = api_decode::error_from_answer(c.status, c.body);
    EXPECT_EQ(error.code, c.code) << c.body;
    EXPECT_EQ(error.server_code, c.server_code) << c.body;
    EXPECT_EQ(error.message, c.message) << c.body;
    EXPECT_EQ(error.retryable, c.retryable) << c.body;
    EXPECT_EQ(error.http_status, c.status) << c.body;
  }
}

// Under a success status the body is not searched for an error member, so an error object passes
// as an ordinary body. An empty, absent or non-JSON body fails, and that error carries no
// httpStatus.
TEST(AccountErrors, success_bodies_need_json_and_records_fail_as_invalid_response) {
  EXPECT_TRUE(api_decode::decode_response(200, std::string_view(R"({"error":{"code":"x"}})")));
  EXPECT_TRUE(api_decode::decode_response(200, std::string_view("null")));
  for (auto body : {std::optional<std::string_view>(""), std::optional<std::string_view>(), std::optional<std::string_view>("<p>")}) {
    auto decoded = api_decode::decode_response(204, body);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().to_json_text(),
              R"({"code":"invalid_response","message":"账号服务返回了无法解析的内容","retryable":false})");
  }
  // null is valid JSON, so it passes the first stage and fails in the second, where the record's
  // members are needed.
  auto null_body = api_decode::decode_response(200, std::string_view("null"));
  EXPECT_EQ(api_decode::typed<wire::WireMeResponse>(*null_body).error().code, Code::invalid_response);
}

// An error written as JSON and read back must compare equal, httpStatus and serverCode included.
// When reading, a missing retryable counts as false, and a null httpStatus or an unknown member is
// let through.
TEST(AccountErrors, json_form_and_reader_agree) {
  auto const full = api_decode::error_from_answer(429, R"({"error":{"code":"too_many_requests","message":"m"}})");
  EXPECT_EQ(full.to_json_text(),
            R"({"code":"rate_limited","message":"m","httpStatus":429,"serverCode":"too_many_requests","retryable":true})");
  EXPECT_EQ(account_error_from_json_text(full.to_json_text()), full);
  auto minimal = account_error_from_json_text(R"({"code":"store_busy","message":"忙"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, AccountError::local(Code::store_busy, "忙"));
  EXPECT_TRUE(account_error_from_json_text(R"({"code":"store_busy","message":"m","httpStatus":null,"extra":1})"));
  // In turn: an unknown code, a missing message, a repeated member, and text after the object.
  for (char const* bad : {R"({"code":"nope","message":"m"})", R"({"code":"internal"})",
                          R"({"code":"internal","message":"a","message":"b"})", R"({"code":"internal","message":"m"} x)"})
    EXPECT_FALSE(account_error_from_json_text(bad)) << bad;
  // The reader's error text lists the codes it would have taken, auth_required among them.
  EXPECT_NE(account_error_from_json_text(R"({"code":"nope","message":"m"})").error().find("auth_required"),
            std::string::npos);
}

// displayName takes a number or a boolean as text, and null or absence as empty, while id must be
// text. An absent email is accepted but a null one is not. A record may also arrive as a list read
// by position, where the fifth value is displayName.
TEST(WireRecords, flexible_texts_and_strict_members) {
  struct Case {
    std::string user;
    std::optional<std::string> display_name;  // nothing: the record fails
  };
  // Numbers come out as a double holds them: 2.50 becomes 2.5, and 9007199254740993 (2^53 + 1) has
  // no exact double, so it becomes 9007199254740992.
  Case const cases[] = {
      {R"({"id":"u","displayName":42})", "42"},
      {R"({"id":"u","displayName":0})", "0"},
      {R"({"id":"u","displayName":-3})", "-3"},
      {R"({"id":"u","displayName":2.50})", "2.5"},
      {R"({"id":"u","displayName":9007199254740993})", "9007199254740992"},
      {R"({"id":"u","displayName":false})", "false"},
      {R"({"id":"u","displayName":null})", ""},
      {R"({"id":"u"})", ""},
      {R"({"id":"u","displayName":"名"})", "名"},
      {R"({"id":"u","displayName":[1]})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {R"({"id":"u","email":null})", std::nullopt},
      {R"({"id":"u","id":"v"})", std::nullopt},
      {R"(["u","e@x","active",null,"n"])", "n"},
  };
  for (auto const& c : cases) {
    // typed() works from the body's text, so the parsed value can stay empty here.
    auto read = api_decode::typed<wire::WireUser>(ApiBody{.text = c.user, .value = {}});
    ASSERT_EQ(read.has_value(), c.display_name.has_value()) << c.user;
    if (read) {
      EXPECT_EQ(wire::to_account_user(*read).display_name, *c.display_name) << c.user;
    }
  }
  auto tokens = api_decode::typed<wire::WireAuthTokens>(
      ApiBody{.text = R"({"accessToken":"a","refreshToken":"r","user":null})", .value = {}});
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(tokens->user);
  // A user without an id fails the whole sign-in answer, while the refresh answer below passes
  // although its user has no known member.
  EXPECT_FALSE(api_decode::typed<wire::WireAuthTokens>(
      ApiBody{.text = R"({"accessToken":"a","refreshToken":"r","user":{"email":"e"}})", .value = {}}));
  EXPECT_TRUE(api_decode::typed<wire::WireRefreshResponse>(
      ApiBody{.text = R"({"accessToken":"a","refreshToken":"r","user":{"x":1}})", .value = {}}));
  EXPECT_EQ(json::to_text(AccountUser{.id = "u", .email = "e"}),
            R"({"id":"u","email":"e","status":"","createdAt":"","displayName":"","avatarUrl":""})");
}

TEST(AccessTokens, claims_guide_the_cache_and_nothing_else) {
  // Half a second past 1000000000 s. A token without a usable expiry is given 300 s from the whole
  // second, so it expires at 1000000300.
  auto const now = std::chrono::milliseconds(1'000'000'000'500);
  struct Case {
    std::string token;
    std::optional<std::string> session;
    std::int64_t expires_at;
  };
  // {"sessionId":"s1","exp":2000000000} and variants, URL-safe, unpadded unless noted.
  Case const cases[] = {
      {"h.eyJzZXNzaW9uSWQiOiJzMSIsImV4cCI6MjAwMDAwMDAwMH0.s", "s1", 2000000000},
      {"h.eyJzZXNzaW9uSWQiOiJzMSIsImV4cCI6MjAwMDAwMDAwMH0=.s", "s1", 2000000000},
      {"h.eyJzZXNzaW9uSWQiOjQyfQ.s", "42", 1000000000 + 300},
      {"h.eyJleHAiOiIxIn0.s", std::nullopt, 1000000000 + 300},
      {"no-dots", std::nullopt, 1000000000 + 300},
      {"h.e+8.s", std::nullopt, 1000000000 + 300},
  };
  for (auto const& c : cases) {
    auto const entry = manager::access_cache_from(c.token, now);
    EXPECT_EQ(entry.session_id, c.session) << c.token;
    EXPECT_EQ(entry.expires_at, c.expires_at) << c.token;
    EXPECT_EQ(entry.token, c.token);
  }
}

TEST(LocalChecks, email_code_label_and_redirect_tables) {
  // Trimming and lower-casing come first, then an "@" must be present. The rest of the address is
  // not examined, which is why "@" alone passes.
  EXPECT_EQ(manager::normalize_email("  Ab@Example.COM \n"), "ab@example.com");
  EXPECT_EQ(manager::normalize_email("@"), "@");
  EXPECT_EQ(manager::normalize_email("plain").error().to_json_text(),
            R"({"code":"code_invalid","message":"邮箱格式不正确","retryable":false})");
  // The longest address taken is 254 characters: 250 + 5 = 255 is refused, 249 + 5 = 254 passes.
  EXPECT_FALSE(manager::normalize_email(std::string(250, 'a') + "@abcd"));
  EXPECT_TRUE(manager::normalize_email(std::string(249, 'a') + "@abcd"));

  EXPECT_EQ(signin::check_code(" 123456\n"), "123456");
  // After trimming, exactly six ASCII digits are needed. The full-width digits are six characters
  // too, but not ASCII.
  for (char const* bad : {"12345", "1234567", "12a456", "１２３４５６", ""})
    EXPECT_EQ(signin::check_code(bad).error().message, "验证码是 6 位数字") << bad;

  EXPECT_EQ(signin::device_label(std::nullopt), std::nullopt);
  EXPECT_EQ(signin::device_label(std::string("   ")), std::nullopt);
  EXPECT_EQ(signin::device_label(std::string(" Mac ")), "Mac");

  struct Redirect {
    std::string url;
    std::string marked;
  };
  // The parameter goes in front of the fragment, and a "?" inside the fragment does not count as a
  // query. A URL that already holds self_redirect, even in its fragment, is left as it is.
  Redirect const redirects[] = {
      {"https://q/x", "https://q/x?self_redirect=true"},
      {"https://q/x?a=1", "https://q/x?a=1&self_redirect=true"},
      {"https://q/x?a=1#frag", "https://q/x?a=1&self_redirect=true#frag"},
      {"https://q/x#f?g", "https://q/x?self_redirect=true#f?g"},
      {"https://q/x#self_redirect=false", "https://q/x#self_redirect=false"},
      {"", "?self_redirect=true"},
  };
  for (auto const& r : redirects) EXPECT_EQ(signin::with_self_redirect(r.url), r.marked) << r.url;
  EXPECT_EQ(manager::fallback_user("e@x"), (AccountUser{.id = "", .email = "e@x", .status = "active"}));
}

TEST(BaseUrl, only_secure_or_loopback_urls_are_taken) {
  struct Case {
    std::string text;
    std::optional<std::string> accepted;
  };
  Case const cases[] = {
      {"  https://api.example.com/prefix// ", "https://api.example.com/prefix"},
      {"https://api.example.com", "https://api.example.com"},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://localhost:80/api", "http://localhost:80/api"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://api.example.com", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://127.0.0.1@example.com", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"HTTPS://api.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"http:///", std::nullopt},
      {"api.example.com", std::nullopt},
      {"   ", std::nullopt},
      {"\xEF\xBB\xBFhttps://x", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(api::normalized(c.text), c.accepted) << c.text;
}

TEST(BaseUrl, the_environment_then_config_json_then_the_built_in_origin) {
  test_support::ScratchDir home;
  // Points the lookup of .quillop/config.json at the scratch folder instead of the home of whoever
  // runs the tests.
  test_support::ScopedVariable home_variable("HOME", home.path().string());
  std::filesystem::create_directories(home / ".quillop");
  auto const config = home / ".quillop" / "config.json";
  {
    test_support::ScopedVariable base("QUILLOP_API_BASE_URL", " https://env.example/v2/ ");
    EXPECT_EQ(api::base_url(), "https://env.example/v2");
  }
  struct Case {
    std::optional<std::string> environment;
    std::string config;
    std::string expected;
  };
  Case const cases[] = {
      {"HTTPS://env.example", R"({"accountApiBaseUrl":"https://file.example/"})", "https://file.example"},
      {"42", R"({"accountApiBaseUrl":"https://file.example"})", "https://file.example"},
      {"http://env.example", R"({"accountApiBaseUrl":"http://file.example"})", std::string(api::builtin_origin())},
      {std::nullopt, "\xEF\xBB\xBF{\"accountApiBaseUrl\":\"https://file.example\"}", std::string(api::builtin_origin())},
      {std::nullopt, R"({"accountApiBaseUrl":7})", std::string(api::builtin_origin())},
  };
  for (auto const& c : cases) {
    test_support::write_file(config, c.config);
    test_support::ScopedVariable base("QUILLOP_API_BASE_URL", c.environment);
    EXPECT_EQ(api::base_url(), c.expected) << c.config;
  }
  // Given URLs lose their trailing slashes, so the built-in origin has to come without one to join
  // with request paths in the same way.
  EXPECT_FALSE(api::builtin_origin().ends_with('/'));
}

}  // namespace
}  // namespace quillop::quillop_account
