// The relay bearer route answered without a socket: the identity refusals that the staged
// app cannot show (no registry yet), the sidecar id as the fallback identity, and the account
// refusals, each with sorted keys and no-store.
#include "control_plane/relay_bearer_routes.hpp"

#include <chrono>
#include <functional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/management_api/router.hpp"
#include "quillop_account/api_decode.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/service.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_account_service.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::control_plane {
namespace {

namespace mapi = net::management_api;

struct Reply {
  unsigned status = 0;
  std::string body;
  bool no_store = false;
};

class RelayBearerRoutes : public ::testing::Test {
 protected:
  void register_sidecar() {
    cell_.set(registry_);
    std::lock_guard lock(registry_->mutex);
    registry_->manager.generations["s1"] = 7;
    registry_->manager.insert_sidecar_at_generation(
        "s1", 7, sidecar::SessionSidecar("s1", "/agents/s1", test_support::exited_child(), 31501));
  }

  Reply post(RelayBearerRoutesContext context, std::string body, std::optional<std::string> generation = "7") {
    mapi::Router router;
    EXPECT_TRUE(add_relay_bearer_routes(router, std::move(context)));
    EXPECT_EQ(router.match("GET", "/api/relay/bearer").kind, mapi::RouteMatch::Kind::wrong_method);
    auto match = router.match("POST", "/api/relay/bearer");
    EXPECT_EQ(match.kind, mapi::RouteMatch::Kind::found);
    if (!match.route) return {};
    mapi::Request request{.method = "POST", .path = "/api/relay/bearer", .query = {}, .headers = {}, .body = body};
    request.headers.emplace_back("Content-Type", "application/json");
    if (generation) request.headers.emplace_back("x-quillop-sidecar-generation", *generation);
    auto answer = runtime_.block_on(match.route->handler(std::move(request)));
    Reply reply{.status = answer.status, .body = answer.body};
    for (auto const& [name, value] : answer.headers)
      if (name == "cache-control" && value == "no-store") reply.no_store = true;
    return reply;
  }

  // An account service over this test's runtime, clock and home, aimed at `base_url`.
  std::shared_ptr<quillop_account::QuillopAccountService> service_at(
      std::string base_url, std::function<std::expected<std::string, std::string>()> device_id) {
    return std::make_shared<quillop_account::QuillopAccountService>(quillop_account::ServiceContext{
        .runtime = &runtime_,
        .clock = &clock_,
        .http = http_,
        .outside = {},
        .timings = {},
        .store_path = home_.path() / "credentials" / "quillop-account.json",
        .base_url = std::move(base_url),
        .device_id = std::move(device_id),
        .relay = std::make_shared<quillop_account::relay::RelayTokenCache>()});
  }

  std::shared_ptr<quillop_account::QuillopAccountService> signed_out_service() {
    return service_at("http://127.0.0.1:9", [] { return std::expected<std::string, std::string>("device-1"); });
  }

  // A service signed in at `fake`, with the manual clock set to the real time the fake
  // stamps its expiries with; `device_id` is read when a token is first minted.
  std::shared_ptr<quillop_account::QuillopAccountService> signed_in_service(
      test_support::FakeAccountService const& fake,
      std::function<std::expected<std::string, std::string>()> device_id) {
    clock_.set_system_now(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
    auto service = service_at(fake.base_url(), std::move(device_id));
    auto manager = service->manager();
    EXPECT_TRUE(manager);
    if (!manager) return service;
    auto answer = runtime_.block_on((*manager)->api()->call(
        "POST", "/v1/auth/password/login", boost::json::value(boost::json::object{{"email", "user@example.com"}}),
        std::nullopt));
    EXPECT_TRUE(answer);
    if (!answer) return service;
    auto tokens = quillop_account::api_decode::typed<quillop_account::wire::WireAuthTokens>(*answer);
    EXPECT_TRUE(tokens);
    if (!tokens) return service;
    auto user = runtime_.block_on((*manager)->complete_sign_in(std::move(*tokens), "user@example.com"));
    EXPECT_TRUE(user);
    return service;
  }

  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::HttpClient>(runtime_.io_context());
  test_support::ScratchDir home_;
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  SidecarStateCell cell_;
};

TEST_F(RelayBearerRoutes, refusals_in_their_order) {
  std::string const no_account =
      R"({"code":"relay_unavailable","error":{"code":"internal","message":"账号服务不可用","retryable":false},"ok":false})";
  struct Case {
    std::string name;
    bool registered;
    std::string body;
    std::optional<std::string> generation;
    unsigned status;
    std::string answer;
  };
  Case const cases[] = {
      {"a blank session id before the header", false, R"({"sessionId":" \t"})", std::nullopt, 200,
       R"({"code":"invalid_request","error":"sessionId is required","ok":false})"},
      {"the header before the registry", false, R"({"sessionId":"s1"})", "abc", 200,
       R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
      {"no registry yet", false, R"({"sessionId":"s1"})", "7", 200,
       R"({"code":"management_unavailable","error":"Sidecar manager is not initialized","ok":false})"},
      {"another generation", true, R"({"sessionId":"s1"})", "8", 200,
       R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})"},
      {"no session and no sidecar id", true, R"({"sessionId":"s9"})", "7", 200,
       R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})"},
      {"the sidecar id as the fallback", true, R"({"sessionId":"s9","sidecarId":" s1 "})", "7", 200, no_account},
      {"the array form", true, R"(["s1"])", "7", 200, no_account},
      {"a null sidecar id", true, R"({"sessionId":"s1","sidecarId":null,"more":{}})", "7", 200, no_account},
      {"a missing session id", true, R"({"sidecarId":"s1"})", "7", 422, ""},
      {"an overlong array", true, R"(["s1","s1","x"])", "7", 400, ""},
  };
  for (auto const& c : cases) {
    if (c.registered) register_sidecar();
    auto const reply = post(RelayBearerRoutesContext{.sidecars = &cell_, .account = nullptr}, c.body, c.generation);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer) << c.name;
      EXPECT_TRUE(reply.no_store) << c.name;
    }
  }
}

TEST_F(RelayBearerRoutes, without_a_signed_in_account_the_access_error_is_carried_whole) {
  register_sidecar();
  auto const reply = post(RelayBearerRoutesContext{.sidecars = &cell_, .account = signed_out_service()},
                          R"({"sessionId":"s1"})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.no_store);
  auto const answer = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(answer.at("code"), "relay_unavailable");
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(answer.at("error").at("code"), "auth_required") << reply.body;
  EXPECT_EQ(answer.at("error").at("retryable"), false);
}

TEST_F(RelayBearerRoutes, a_sidecar_replaced_while_its_token_is_minted_gets_no_token) {
  test_support::FakeAccountService fake;
  ASSERT_TRUE(fake.running());
  register_sidecar();
  // The device id is read once the identity has passed, just before the mint: the session's
  // sidecar is replaced right then, while the first one waits for its token.
  auto const service = signed_in_service(fake, [registry = registry_] {
    std::lock_guard lock(registry->mutex);
    registry->manager.generations["s1"] = 8;
    registry->manager.insert_sidecar_at_generation(
        "s1", 8, sidecar::SessionSidecar("s1", "/agents/s1", test_support::exited_child(), 31502));
    return std::expected<std::string, std::string>("device-1");
  });
  mapi::Router router;
  ASSERT_TRUE(add_relay_bearer_routes(router, RelayBearerRoutesContext{.sidecars = &cell_, .account = service}));
  auto const match = router.match("POST", "/api/relay/bearer");
  ASSERT_TRUE(match.route);
  auto request_at = [](std::string generation) {
    mapi::Request request{.method = "POST", .path = "/api/relay/bearer", .query = {}, .headers = {},
                          .body = R"({"sessionId":"s1"})"};
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("x-quillop-sidecar-generation", std::move(generation));
    return request;
  };
  auto const stale = runtime_.block_on(match.route->handler(request_at("7")));
  EXPECT_EQ(stale.body, R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");
  EXPECT_EQ(fake.requests_to("POST /v1/relay/tokens").size(), 1u);

  // The token that mint gave stays for the sidecar that now serves the session.
  auto const current = runtime_.block_on(match.route->handler(request_at("8")));
  auto const answer = boost::json::parse(current.body).as_object();
  EXPECT_EQ(answer.at("ok"), true) << current.body;
  EXPECT_TRUE(answer.at("accessToken").as_string().starts_with("relay-")) << current.body;
  EXPECT_EQ(fake.requests_to("POST /v1/relay/tokens").size(), 1u);
}

}  // namespace
}  // namespace quillop::control_plane
