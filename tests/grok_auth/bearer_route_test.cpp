// POST "/api/grok/bearer" answered without a socket, over a real sign-in service and the
// HTTPS fake: every request-field refusal with its exact body, the reasons' operations and
// what each leaves in the store, the sidecar checks before anything else, status 200 and
// no-store throughout.
#include "control_plane/grok_bearer_routes.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "grok_auth/grok_fixture.hpp"
#include "net/management_api/router.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::grok_auth {
namespace {

namespace mapi = net::management_api;
using boost::json::object;

struct Reply {
  unsigned status = 0;
  std::string body;
  bool no_store = false;
};

// Registers one sidecar, "s1", under generation 7, and calls the route's handler directly through
// a Router. The registry's generation table and the inserted sidecar must name the same number: a
// post with "7" is then current, and one with "6" is stale.
class GrokBearerRoute : public GrokFixture {
 protected:
  GrokBearerRoute() {
    cell_.set(registry_);
    std::lock_guard lock(registry_->mutex);
    registry_->manager.generations["s1"] = 7;
    registry_->manager.insert_sidecar_at_generation(
        "s1", 7, sidecar::SessionSidecar("s1", "/agents/s1", test_support::exited_child(), 31501));
  }

  // Stores a grant of version 7 that has a full hour left, so a plain request is served without a
  // refresh, and 8 is the next version to hand out. The fake has to be told the same two tokens,
  // or it would not know the ones in the file.
  void seed(std::string state = "valid") {
    auto const now = std::chrono::floor<std::chrono::seconds>(clock_.system_now()).count();
    GrokCredentialStore record{
        .next_credential_version = 8,
        .grant = GrokGrant{.lineage = "L1",
                           .access_token = "at-seed",
                           .refresh_token = "rt-seed",
                           .token_type = "Bearer",
                           .issued_at = now,
                           .expires_at = now + 3600,
                           .expires_in = 3600,
                           .credential_version = 7,
                           .endpoints = {.authorization_endpoint = "https://auth.x.ai/oauth2/authorize",
                                         .token_endpoint = "https://auth.x.ai/oauth2/token"}},
        .verified_at = "2026-01-01T00:00:00+00:00",
        .verification_state = std::move(state)};
    ASSERT_TRUE(store::write_store_atomic(store_file(), record));
    fake_.script(object{{"accessTokens", boost::json::array{"at-seed"}},
                        {"refreshTokens", boost::json::array{"rt-seed"}}});
  }

  // The deleter does nothing because the fixture's service_ stays the owner: the route gets a
  // shared_ptr, and letting it go must not destroy the service. manager() is called before
  // service_ is read.
  std::shared_ptr<GrokAuthService> service() {
    manager();
    return std::shared_ptr<GrokAuthService>(service_.get(), [](GrokAuthService*) {});
  }

  // Builds a new router for each call, so the context can differ between posts while registry and
  // store carry over. An empty generation leaves the header out altogether, which is not the same
  // as sending a wrong one.
  Reply post(std::string body, std::optional<std::string> generation = "7", bool with_service = true) {
    mapi::Router router;
    EXPECT_TRUE(control_plane::add_grok_bearer_routes(
        router, control_plane::GrokBearerRoutesContext{.sidecars = &cell_,
                                                       .grok = with_service ? service() : nullptr}));
    EXPECT_EQ(router.match("GET", "/api/grok/bearer").kind, mapi::RouteMatch::Kind::wrong_method);
    auto match = router.match("POST", "/api/grok/bearer");
    EXPECT_EQ(match.kind, mapi::RouteMatch::Kind::found);
    // Without a route there is no handler to call; the empty Reply has status 0, which no case
    // expects.
    if (!match.route) return {};
    mapi::Request request{.method = "POST", .path = "/api/grok/bearer", .query = {}, .headers = {}, .body = body};
    request.headers.emplace_back("Content-Type", "application/json");
    if (generation) request.headers.emplace_back("x-quillop-sidecar-generation", *generation);
    auto answer = runtime_.block_on(match.route->handler(std::move(request)));
    Reply reply{.status = answer.status, .body = answer.body};
    for (auto const& [name, value] : answer.headers)
      if (name == "cache-control" && value == "no-store") reply.no_store = true;
    return reply;
  }

  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  control_plane::SidecarStateCell cell_;
};

// The answers are compared as text, so the order of the keys counts here, as do the fixed code and
// the false retryable flag.
std::string grok_error(std::string_view message) {
  return std::string(R"({"error":{"code":"invalid_response","message":")") + std::string(message) +
         R"(","retryable":false},"ok":false})";
}

// One seed serves the whole table, which works only because no row may change the store; the
// checks after the loop hold the rows to that. A new row that records something belongs in the
// next test, which seeds again for each case.
TEST_F(GrokBearerRoute, every_request_refusal_with_its_exact_body) {
  seed();
  std::string const bearer = R"({"accessToken":"at-seed","credentialVersion":7,"ok":true})";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> generation;
    unsigned status;
    std::string answer;
  };
  // Rows with two faults pin the order of the checks. A blank session id without a header is
  // refused for the session id, and a recovery with neither version nor valid purpose is refused
  // for the version. Purposes, reasons and lineages match exactly, so "Verification" and "L1 "
  // fail. Refusals by the route's own rules come with status 200, while a body that does not fit
  // the request's shape gets 422: 65536 is one more than 16 bits hold, and 2^64 one more than 64
  // bits hold.
  Case const cases[] = {
      {"only the session id", R"({"sessionId":"s1"})", "7", 200, bearer},
      {"the array form", R"(["s1",null,"request",null,null,"execution",null])", "7", 200, bearer},
      {"a blank session id before the header", R"({"sessionId":"  "})", std::nullopt, 200,
       R"({"code":"invalid_request","error":"sessionId is required","ok":false})"},
      {"no header", R"({"sessionId":"s1"})", std::nullopt, 200,
       R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
      {"a replaced sidecar", R"({"sessionId":"s1"})", "6", 200,
       R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})"},
      {"purpose Verification", R"({"sessionId":"s1","purpose":"Verification"})", "7", 200,
       grok_error("Unsupported Grok bearer purpose")},
      {"an empty purpose", R"({"sessionId":"s1","purpose":""})", "7", 200, grok_error("Unsupported Grok bearer purpose")},
      {"a blank lineage", R"({"sessionId":"s1","purpose":"verification","expectedLineage":" "})", "7", 200,
       grok_error("expectedLineage is required for verification")},
      {"no lineage", R"({"sessionId":"s1","purpose":"verification"})", "7", 200,
       grok_error("expectedLineage is required for verification")},
      {"another lineage", R"({"sessionId":"s1","purpose":"verification","expectedLineage":"L1 "})", "7", 200,
       R"({"error":{"code":"login_unavailable","message":"Grok 登录账户已变化，请重新验证","retryable":false},"ok":false})"},
      {"the lineage", R"({"sessionId":"s1","purpose":"verification","expectedLineage":"L1"})", "7", 200, bearer},
      {"reason Request", R"({"sessionId":"s1","reason":"Request"})", "7", 200,
       grok_error("Unsupported Grok bearer resolution reason")},
      {"reason refresh", R"({"sessionId":"s1","reason":"refresh"})", "7", 200,
       grok_error("Unsupported Grok bearer resolution reason")},
      {"recovery without a version, bad purpose", R"({"sessionId":"s1","reason":"auth_recovery","purpose":"x"})", "7",
       200, grok_error("rejectedCredentialVersion is required")},
      {"recovery of an older version", R"({"sessionId":"s1","reason":"auth_recovery","rejectedCredentialVersion":3})",
       "7", 200, bearer},
      {"reject without a version", R"({"sessionId":"s1","reason":"reject"})", "7", 200,
       grok_error("rejectedCredentialVersion is required")},
      {"report without a status", R"({"sessionId":"s1","reason":"report","rejectedCredentialVersion":7})", "7", 200,
       grok_error("rejectedCredentialVersion and httpStatus are required")},
      {"report 401 records nothing", R"({"sessionId":"s1","reason":"report","rejectedCredentialVersion":7,"httpStatus":401})",
       "7", 200, R"({"ok":true})"},
      {"report 200", R"({"sessionId":"s1","reason":"report","rejectedCredentialVersion":7,"httpStatus":200})", "7", 200,
       R"({"ok":true})"},
      {"report 302", R"({"sessionId":"s1","reason":"report","rejectedCredentialVersion":7,"httpStatus":302})", "7", 200,
       R"({"ok":true})"},
      {"reject of an older version", R"({"sessionId":"s1","reason":"reject","rejectedCredentialVersion":6,"purpose":"?"})",
       "7", 200, R"({"ok":true})"},
      {"a status beyond 16 bits", R"({"sessionId":"s1","reason":"report","rejectedCredentialVersion":7,"httpStatus":65536})",
       "7", 422, ""},
      {"a negative version", R"({"sessionId":"s1","reason":"reject","rejectedCredentialVersion":-1})", "7", 422, ""},
      {"a version of 2^64", R"({"sessionId":"s1","reason":"reject","rejectedCredentialVersion":18446744073709551616})",
       "7", 422, ""},
      {"a key twice", R"({"sessionId":"s1","sessionId":"s1"})", "7", 422, ""},
      {"no session id", R"({"sidecarId":"s1"})", "7", 422, ""},
  };
  for (auto const& c : cases) {
    auto const reply = post(c.body, c.generation);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // An empty answer marks the 422 rows, where only the status is checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer) << c.name;
      EXPECT_TRUE(reply.no_store) << c.name;
    }
  }
  EXPECT_TRUE(fake_.requests().empty()) << "no refresh was asked for";
  auto const record = stored();
  ASSERT_TRUE(record.grant);
  EXPECT_EQ(record.verification_state, "valid");
  EXPECT_FALSE(record.last_auth_error);
}

// A report changes the stored state only if it quotes the version now in the store. Version 7 with
// status 429 stores "rate_limited" and its error, while the same report about version 6 leaves
// "valid" in place.
TEST_F(GrokBearerRoute, reports_record_as_tabled_and_a_reject_of_the_current_version_quarantines) {
  struct Case {
    std::uint16_t status;
    std::string state;
    GrokAuthError error;
  };
  Case const cases[] = {
      {403, "entitlement_required",
       GrokAuthError::http(GrokAuthErrorCode::entitlement_required, 403, "账号已登录，但当前订阅、地区或模型不可用", false)},
      {429, "rate_limited",
       GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "Grok 请求过多或当前额度不可用，请稍后再试", true)},
      {503, "network_error", GrokAuthError::http(GrokAuthErrorCode::network, 503, "Grok 服务暂时不可用", true)},
  };
  for (auto const& c : cases) {
    // The row before left its own state and error in the store, so each row starts from a new
    // record.
    seed();
    // Doubled braces are literal ones to fmt; the single pair takes the status.
    auto const reply = post(fmt::format(R"({{"sessionId":"s1","reason":"report","rejectedCredentialVersion":7,"httpStatus":{}}})", c.status));
    EXPECT_EQ(reply.body, R"({"ok":true})") << c.status;
    auto const record = stored();
    EXPECT_EQ(record.verification_state, c.state) << c.status;
    EXPECT_EQ(record.last_auth_error, c.error) << c.status;
    // A report about an older version changes nothing.
    seed();
    post(fmt::format(R"({{"sessionId":"s1","reason":"report","rejectedCredentialVersion":6,"httpStatus":{}}})", c.status));
    EXPECT_EQ(stored().verification_state, "valid") << c.status;
  }
  seed();
  // The purpose is nonsense on purpose: a reject is carried out without looking at it.
  EXPECT_EQ(post(R"({"sessionId":"s1","reason":"reject","rejectedCredentialVersion":7,"purpose":"nonsense"})").body,
            R"({"ok":true})");
  auto const record = stored();
  EXPECT_FALSE(record.grant);
  EXPECT_TRUE(record.quarantined);
  // With the grant gone, a plain request now gets the sign-in error instead of the token.
  EXPECT_EQ(post(R"({"sessionId":"s1"})").body,
            R"({"error":{"code":"auth_required","message":"Grok 登录已失效，请重新登录","retryable":false},"ok":false})");
}

TEST_F(GrokBearerRoute, before_verification_execution_is_refused_and_without_a_service_the_route_says_so) {
  seed("validating");
  EXPECT_EQ(post(R"({"sessionId":"s1"})").body,
            R"({"error":{"code":"login_unavailable","message":"Grok 订阅账户尚未通过模型验证","retryable":false},"ok":false})");
  // The store still says "validating" here, so the different error shows that the missing service
  // is noticed before the store has a say.
  auto const none = post(R"({"sessionId":"s1"})", "7", false);
  EXPECT_EQ(none.body, R"({"error":{"code":"internal","message":"Grok 登录服务不可用","retryable":false},"ok":false})");
  EXPECT_TRUE(none.no_store);
}

// The grant has an hour left, so only the quoted version can cause this refresh: 7 is the stored
// version, hence the token was refused while current. The new grant takes 8, the next version in
// the seeded store.
TEST_F(GrokBearerRoute, a_recovery_of_the_current_version_answers_the_refreshed_token) {
  seed();
  auto const reply = post(R"({"sessionId":"s1","reason":"auth_recovery","rejectedCredentialVersion":7})");
  EXPECT_EQ(reply.body, R"({"accessToken":"at-r1","credentialVersion":8,"ok":true})");
  EXPECT_TRUE(reply.no_store);
  EXPECT_EQ(fake_.requests_to("POST /oauth2/token").size(), 1u);
}

}  // namespace
}  // namespace quillop::grok_auth
