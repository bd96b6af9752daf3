/*
 * Checks the Grok sign-in code at two levels. Plain tests feed values straight to the address
 * gate, error builders, form encoder, grant and summary builders and settings reader, while the
 * fixture tests run discovery, the device-code request and token polling against a scripted fake
 * service. Those exchange tests share one pattern: confirm the fake is running, script an answer,
 * run one operation on a newly built client, compare the whole result, then inspect the recorded
 * requests. Each case must be scripted before its run, because the fake's answer is state shared
 * between the loop's iterations.
 */
#include "grok_auth/oauth.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "grok_fixture.hpp"
#include "support/scoped_variable.hpp"

namespace quillop::grok_auth {
namespace {

using boost::json::object;

// These texts are compared in full, as part of whole error values, so a change of wording in the
// gate has to be repeated here.
constexpr std::string_view kInvalidAddress = "Grok 登录服务返回了无效地址";
constexpr std::string_view kInsecure = "Grok 登录服务返回了不安全地址";
constexpr std::string_view kOutside = "Grok 登录服务返回了非 x.ai 地址";

TEST(GrokEndpointGate, accepts_only_https_addresses_under_the_domain) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: accepted
  };
  // The host must equal the domain or end in a dot plus the domain, ignoring case: Deep.Auth.X.AI
  // passes, evilx.ai does not. User info, port, query and fragment do not affect acceptance, but a
  // trailing dot after the host does. Backslashes, blanks, control bytes, percent-escapes in the
  // host and raw non-ASCII letters count as invalid, not outside.
  Case const cases[] = {
      {"https://auth.x.ai/oauth2/token", ""},
      {"https://Deep.Auth.X.AI:8443/t?q=1#f", ""},
      {"https://x.ai", ""},
      {"HTTPS://auth.x.ai/", ""},
      {"https://user@auth.x.ai/", ""},
      {"http://auth.x.ai/t", kInsecure},
      {"https://evilx.ai/t", kOutside},
      {"https://auth.x.ai.evil.com/t", kOutside},
      {"https://auth.x.ai./t", kOutside},
      {"https://127.0.0.1/t", kOutside},
      {"https://[::1]/t", kOutside},
      {"mailto:a@x.ai", kInsecure},
      {"/relative/path", kInvalidAddress},
      {"not a url", kInvalidAddress},
      {"https://auth.x.ai\\@evil.com/", kInvalidAddress},
      {"https://auth.x.ai/ t", kInvalidAddress},
      {"https://auth%2ex.ai/", kInvalidAddress},
      {"https://auth.x.ai/\x01", kInvalidAddress},
      {"https://ауth.x.ai/", kInvalidAddress},
  };
  for (auto const& c : cases) {
    auto gate = validate_xai_https_endpoint(c.text, "x.ai");
    if (c.message.empty()) {
      EXPECT_TRUE(gate) << c.text;
    } else {
      // Must stop the test on failure, since calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(gate) << c.text;
      EXPECT_EQ(gate.error(), GrokAuthError::make(GrokAuthErrorCode::invalid_response, c.message)) << c.text;
    }
  }
}

TEST(GrokOauthValues, builds_errors_forms_grants_and_summaries_as_specified) {
  // The final flag is true for 429 and 503 but false for 400. Only 429 gets its own code; the
  // other two share login_unavailable and differ in status and flag.
  EXPECT_EQ(http_error(429, "m"), GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "m", true));
  EXPECT_EQ(http_error(503, "m"), GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 503, "m", true));
  EXPECT_EQ(http_error(400, "m"), GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 400, "m", false));
  EXPECT_EQ(network_error({.stage = net::FailureStage::connect, .message = "Connection refused"}).message,
            "Grok 网络连接失败：无法连接服务");
  // Same stage as the case above, so here the message text decides: a mention of timing out wins
  // over the generic connect wording. The transport's own text does not appear in the result.
  EXPECT_EQ(network_error({.stage = net::FailureStage::connect, .message = "Connection timed out after 30000 ms"}).message,
            "Grok 网络连接失败：请求超时");
  EXPECT_EQ(network_error({.stage = net::FailureStage::exchange, .message = "Recv failure"}).message,
            "Grok 网络连接失败：网络错误");

  EXPECT_EQ(form_encode({{"client_id", "id-1"}, {"scope", kDeviceScope}}),
            "client_id=id-1&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+api%3Aaccess");
  // Form encoding is stricter than usual URL escaping: the tilde becomes %7E, and é is escaped
  // byte by byte from its UTF-8 form. Spaces turn into plus signs, as the scope above shows.
  EXPECT_EQ(form_encode({{"a", "x/y=z&~é"}}), "a=x%2Fy%3Dz%26%7E%C3%A9");

  ValidatedOauthEndpoints const endpoints{"https://auth.x.ai/a", "https://auth.x.ai/t"};
  // Without a lifetime in the response the grant has no expiry, rather than one equal to the issue
  // time.
  auto plain = grant_from_token_response({.access_token = "a", .refresh_token = "r"}, endpoints, 7, "s-1", 100);
  EXPECT_EQ(plain.token_type, "Bearer");
  EXPECT_EQ(plain.issued_at, 100);
  EXPECT_FALSE(plain.expires_at);
  EXPECT_EQ(plain.credential_version, 7u);
  EXPECT_EQ(plain.lineage, "s-1");
  // An omitted token type becomes Bearer, yet an explicitly empty one is kept as it came. Expiry
  // is issue time plus lifetime: 100 + 60 = 160.
  auto empty_type = grant_from_token_response({.access_token = "a", .refresh_token = "r", .token_type = "", .expires_in = 60},
                                              endpoints, 1, "", 100);
  EXPECT_EQ(empty_type.token_type, "");
  EXPECT_EQ(empty_type.expires_at, 160);
  // This lifetime is 2^63, one more than a signed 64-bit value can hold. The raw number is still
  // kept, but no expiry is derived from it.
  auto huge = grant_from_token_response({.access_token = "a", .refresh_token = "r", .expires_in = 9223372036854775808ull},
                                        endpoints, 1, "", 100);
  EXPECT_EQ(huge.expires_in, 9223372036854775808ull);
  EXPECT_FALSE(huge.expires_at);
  // The lifetime itself fits at 2^63 - 1, but adding 100 would overflow, so the sum is clamped to
  // the largest signed value.
  auto saturated = grant_from_token_response({.access_token = "a", .refresh_token = "r", .expires_in = 9223372036854775807ull},
                                             endpoints, 1, "", 100);
  EXPECT_EQ(saturated.expires_at, 9223372036854775807ll);

  // Wraps a payload into the three dot-separated pieces of a token. The outer pieces are fillers;
  // the cases below vary the middle one.
  auto token = [](std::string_view payload) { return std::optional<std::string>("h." + std::string(payload) + ".s"); };
  // {"email":" a@b.c ","name":"","preferred_username":"u"}
  auto summary = account_summary_from_id_token(token("eyJlbWFpbCI6IiBhQGIuYyAiLCJuYW1lIjoiIiwicHJlZmVycmVkX3VzZXJuYW1lIjoidSJ9"));
  // Values are trimmed, so the blanks around the address vanish, and an empty name gives way to
  // preferred_username.
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (GrokAccountSummary{.email = "a@b.c", .display_name = "u"}));
  EXPECT_FALSE(account_summary_from_id_token(std::nullopt));
  EXPECT_FALSE(account_summary_from_id_token(std::string("only-one-piece")));
  EXPECT_FALSE(account_summary_from_id_token(token("eyJlbWFpbCI6ImFAYi5jIn0=")));  // padded
  // The payload's last group has three characters, 18 bits for 2 bytes. The 2 left over must be
  // zero, otherwise the whole token yields no summary.
  EXPECT_FALSE(account_summary_from_id_token(token("eyJlbWFpbCI6ImFAYi5jIn1")));   // stray bits
  EXPECT_FALSE(account_summary_from_id_token(token("WyJhQGIuYyJd")));              // ["a@b.c"]
  EXPECT_FALSE(account_summary_from_id_token(token("eyJlbWFpbCI6IiAifQ")));        // {"email":" "}
}

// The environment is shared by the whole process, so each part sets or clears all four variables
// instead of relying on what the machine running the test has.
TEST(GrokSettings, the_environment_overrides_the_defaults_unless_an_origin_fails_the_gate) {
  using test_support::ScopedVariable;
  {
    ScopedVariable domain("QUILLOP_XAI_DOMAIN", std::nullopt);
    ScopedVariable auth("QUILLOP_XAI_AUTH_ORIGIN", std::nullopt);
    ScopedVariable api("QUILLOP_XAI_API_ORIGIN", std::nullopt);
    ScopedVariable id("QUILLOP_XAI_CLIENT_ID", std::nullopt);
    auto const defaults = xai_settings_from_environment();
    EXPECT_EQ(defaults.auth_origin, "https://auth.x.ai");
    EXPECT_EQ(defaults.api_origin, "https://api.x.ai");
    EXPECT_EQ(defaults.domain, "x.ai");
  }
  // The overridden domain also governs the origin checks: login.example.test is accepted because
  // it lies under example.test. Its trailing slash is dropped.
  ScopedVariable domain("QUILLOP_XAI_DOMAIN", "example.test");
  ScopedVariable auth("QUILLOP_XAI_AUTH_ORIGIN", "https://login.example.test/");
  ScopedVariable api("QUILLOP_XAI_API_ORIGIN", "http://api.example.test");
  ScopedVariable id("QUILLOP_XAI_CLIENT_ID", " id-1 ");
  auto const set = xai_settings_from_environment();
  EXPECT_EQ(set.domain, "example.test");
  EXPECT_EQ(set.auth_origin, "https://login.example.test");
  // The fallback is the built-in origin as it stands, although it is not under the overridden
  // domain.
  EXPECT_EQ(set.api_origin, "https://api.x.ai");  // plain http: ignored
  EXPECT_EQ(set.client_id, "id-1");
}

class GrokOauthExchange : public GrokFixture {
 protected:
  // Builds a new client on each call. The check is an EXPECT because ASSERT macros return without
  // a value and cannot be used in a function that returns one.
  OauthClient client() {
    auto built = build_async_client(http_, fake_.outside(), fake_xai(), std::chrono::seconds(10));
    EXPECT_TRUE(built);
    return *built;
  }
};

// An issuer is optional and is not part of the result, but when present it must pass the same gate
// as the endpoints.
TEST_F(GrokOauthExchange, discovery_keeps_the_endpoint_texts_and_maps_each_failure) {
  ASSERT_TRUE(fake_.running());
  auto const unavailable = "Grok 登录服务暂时不可用";
  auto const bad_config = GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 登录服务返回了无效配置");
  auto doc = [](object body) { return object{{"status", 200}, {"body", std::move(body)}}; };
  // The token endpoint mixes letter case and carries a port, path and query, so any normalising of
  // the address would show up as a mismatch.
  object const good{{"authorization_endpoint", "https://auth.x.ai/a"},
                    {"token_endpoint", "https://Login.X.ai:8443/T/oken?realm=cli"}};
  struct Case {
    std::string name;
    object answer;
    std::expected<ValidatedOauthEndpoints, GrokAuthError> expected;
  };
  // Copies the good document and replaces or adds one key, so each case differs from an accepted
  // answer in a single field.
  auto with = [&](std::string key, boost::json::value value) {
    object body = good;
    body[key] = std::move(value);
    return doc(body);
  };
  // A missing field, a wrong type and a body that is not JSON all give the same configuration
  // error, while a refused address keeps the gate's own message. A 302 is treated as a failed
  // status like 429 and 502.
  std::vector<Case> const cases = {
      {"no issuer", doc(good), ValidatedOauthEndpoints{"https://auth.x.ai/a", "https://Login.X.ai:8443/T/oken?realm=cli"}},
      {"refused issuer", with("issuer", "https://x.evil"),
       std::unexpected(GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 登录服务返回了非 x.ai 地址"))},
      {"http token endpoint", with("token_endpoint", "http://auth.x.ai/t"),
       std::unexpected(GrokAuthError::make(GrokAuthErrorCode::invalid_response, kInsecure))},
      {"numeric token endpoint", with("token_endpoint", 5), std::unexpected(bad_config)},
      {"no token endpoint", doc(object{{"authorization_endpoint", "https://auth.x.ai/a"}}), std::unexpected(bad_config)},
      {"not json", object{{"status", 200}, {"raw", "<html>"}}, std::unexpected(bad_config)},
      {"429", object{{"status", 429}}, std::unexpected(http_error(429, unavailable))},
      {"502", object{{"status", 502}}, std::unexpected(http_error(502, unavailable))},
      {"302", object{{"status", 302}}, std::unexpected(http_error(302, unavailable))},
  };
  for (auto const& c : cases) {
    fake_.script(object{{"discovery", c.answer}});
    auto found = run(discover_endpoints(client()));
    EXPECT_EQ(found, c.expected) << c.name;
  }
  // Nothing else is sent after the loop, so the last recorded request is a discovery request.
  auto const request = fake_.requests().back();
  EXPECT_EQ(request.at("accept"), "application/json");
  EXPECT_EQ(request.at("userAgent"), "Quillop/1.25.3 Grok OAuth");
}

TEST_F(GrokOauthExchange, device_authorization_sends_the_form_and_tests_the_answer) {
  ASSERT_TRUE(fake_.running());
  auto const invalid_info = GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 登录服务返回了无效登录信息");
  auto const incomplete = GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 登录服务返回了不完整登录信息");
  auto const refused = "Grok 登录服务当前不接受此客户端，请更新 Quillop 或稍后再试";
  struct Case {
    std::string name;
    object script;
    std::optional<GrokAuthError> error;  // none: accepted
  };
  // Zero is a legal interval but not a legal lifetime. Fields that are absent or not whole numbers
  // give the invalid-information error, whereas well-typed but unusable values give the incomplete
  // one. The 5.0 case is raw text so that its fractional spelling reaches the parser unchanged.
  std::vector<Case> const cases = {
      {"interval 0", object{{"deviceFields", object{{"interval", 0}}}}, std::nullopt},
      {"expires_in 0", object{{"deviceFields", object{{"expires_in", 0}}}}, incomplete},
      {"blank user code", object{{"deviceFields", object{{"user_code", "  "}}}}, incomplete},
      {"no interval", object{{"deviceFields", object{{"interval", nullptr}}}}, invalid_info},
      {"fraction", object{{"device", object{{"status", 200}, {"raw", R"({"device_code":"d","user_code":"u","verification_uri":"https://x.ai/d","verification_uri_complete":"https://x.ai/d","expires_in":60,"interval":5.0})"}}}}, invalid_info},
      {"outside address", object{{"deviceFields", object{{"verification_uri_complete", "https://x.evil/d"}}}},
       GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 登录服务返回了非 x.ai 地址")},
      {"403", object{{"device", object{{"status", 403}, {"body", object{{"error", "invalid_client"}}}}}},
       http_error(403, refused)},
      {"429", object{{"device", object{{"status", 429}}}}, http_error(429, refused)},
  };
  for (auto const& c : cases) {
    fake_.script(c.script);
    auto device = run(request_device_code(client()));
    if (!c.error) {
      ASSERT_TRUE(device) << c.name << ": " << device.error().message;
      // Holds for the accepted case in the table, which sends 0. A further accepted case with
      // another interval would need its own expected value.
      EXPECT_EQ(device->interval, 0u);
    } else {
      ASSERT_FALSE(device) << c.name;
      EXPECT_EQ(device.error(), *c.error) << c.name;
    }
  }
  auto const first = fake_.requests_to("POST /oauth2/device/code").front();
  // The comparison is on the exact body, so the order of the fields matters as well as their
  // encoding.
  EXPECT_EQ(first.at("body"),
            "client_id=11111111-2222-4333-8444-555555555555&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+"
            "api%3Aaccess");
  EXPECT_EQ(first.at("contentType"), "application/x-www-form-urlencoded");
  EXPECT_EQ(first.at("accept"), "application/json");
}

// Each run makes one poll and returns a variant; waiting and repeating are left to the caller.
TEST_F(GrokOauthExchange, each_token_answer_is_its_poll_outcome) {
  ASSERT_TRUE(fake_.running());
  auto oauth_error = [](int status, std::string word) {
    return object{{"status", status}, {"body", object{{"error", word}}}};
  };
  auto const unavailable_refusal = "Grok 登录服务当前不接受此客户端，请更新 Quillop 或稍后再试";
  struct Case {
    std::string name;
    boost::json::value step;
    // 3 is PollFailed, which ends the login, and 4 is PollRetryLater. Cases of these two kinds
    // must also set the error, because the checks below dereference it.
    std::size_t kind;  // the variant index
    std::optional<GrokAuthError> error{};
  };
  // A recognised error word outranks the status, so authorization_pending with 500 is still
  // pending. Otherwise a 5xx means retry later and a 4xx fails. The expected 429 error is spelled
  // out because http_error(429, ...) would give rate_limited with a true flag. A success answer
  // without a refresh token also fails.
  std::vector<Case> const cases = {
      {"pending", "pending", 0},
      {"pending with 500", oauth_error(500, "authorization_pending"), 0},
      {"slow down", "slow_down", 1},
      {"tokens", "tokens", 2},
      {"denied", "access_denied", 3, GrokAuthError::make(GrokAuthErrorCode::login_denied, "你已拒绝 Grok 登录授权")},
      {"expired", "expired_token", 3,
       GrokAuthError::make(GrokAuthErrorCode::login_expired, "Grok 登录验证码已过期，请重新登录")},
      {"500 other word", oauth_error(500, "boom"), 4, http_error(500, "Grok 登录服务暂时不可用")},
      {"503 no body", object{{"status", 503}}, 4, http_error(503, "Grok 登录服务暂时不可用")},
      {"429", "429", 3, GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 429, unavailable_refusal, false)},
      {"invalid_grant", oauth_error(400, "invalid_grant"), 3,
       GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 400, unavailable_refusal, false)},
      {"no refresh token", object{{"status", 200}, {"body", object{{"access_token", "a"}}}}, 3,
       GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 登录成功响应缺少可续期凭据")},
      {"fractional lifetime",
       object{{"status", 200}, {"raw", R"({"access_token":"a","refresh_token":"r","expires_in":3600.0})"}}, 3,
       GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 登录成功响应缺少可续期凭据")},
  };
  for (auto const& c : cases) {
    fake_.script(object{{"tokens", object{{"*", boost::json::array{c.step}}}}});
    auto outcome = run(poll_device_token(client(), "https://auth.x.ai/oauth2/token?realm=cli", "dc-9"));
    // Stops on a wrong alternative; the two get_if checks that follow would otherwise pass over it
    // silently.
    ASSERT_EQ(outcome.index(), c.kind) << c.name;
    if (auto* failed = std::get_if<PollFailed>(&outcome)) {
      EXPECT_EQ(failed->error, *c.error) << c.name;
    }
    if (auto* later = std::get_if<PollRetryLater>(&outcome)) {
      EXPECT_EQ(later->error, *c.error) << c.name;
    }
  }
  auto const polls = fake_.requests_to("POST /oauth2/token");
  // The endpoint's query string must survive into the request, though the lookup above matches on
  // the path alone.
  EXPECT_EQ(polls.front().at("path"), "/oauth2/token?realm=cli");
  EXPECT_EQ(polls.front().at("body"),
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=11111111-2222-4333-8444-"
            "555555555555&device_code=dc-9");
  // The address is gated before anything is sent. The last scripted answer would also end in
  // PollFailed, so it is the count of zero requests that proves the refusal came first.
  auto refused = run(poll_device_token(client(), "http://auth.x.ai/t", "dc-9"));
  ASSERT_TRUE(std::holds_alternative<PollFailed>(refused));
  EXPECT_EQ(fake_.requests_to("POST /t").size(), 0u);
}

}  // namespace
}  // namespace quillop::grok_auth
