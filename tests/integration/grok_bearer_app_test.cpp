// The staged application's xAI bearers end to end: a device sign-in at the fake xAI host, the
// account verified through the real global sidecar (its server script asks the bearer route
// for a verification bearer and calls the fake API with it), then execution bearers for a
// session sidecar whose port, secret and generation come from its own environment; twenty
// recoveries of the current version share one refresh; and no token anywhere but the
// credential file.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"
#include "support/fake_xai_service.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using test_support::FakeXaiService;

// A file that can't be opened reads as empty text, and parsing that throws instead of yielding a
// value.
std::string bearer_file_text(std::filesystem::path const& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class GrokBearerApp : public ::testing::Test {
 protected:
  // The order matters: the fake is scripted before the launch, its addresses go into the
  // application's environment, and the session sidecar must run before its access can be read. The
  // no-fatal-failure wrappers are needed because a fatal assertion inside a helper leaves only
  // that helper, and set-up would otherwise carry on with empty pointers.
  void SetUp() override {
    ASSERT_TRUE(fake.running());
    // Tokens come on the first poll here. The refresh answer is held back 300 ms, so that
    // recoveries sent together can overlap while one refresh is still under way.
    fake.script(json::object{{"deviceFields", json::object{{"interval", 0}}},
                             {"tokens", json::object{{"*", json::array{"tokens"}}}},
                             {"modelIds", json::array{"grok-4.3", "grok-build-0.1"}},
                             {"refresh", json::array{json::object{
                                             {"status", 200},
                                             {"delayMs", 300},
                                             {"body", json::object{{"access_token", "at-refreshed-7hQ"},
                                                                   {"refresh_token", "rt-refreshed-9Zk"},
                                                                   {"expires_in", 3600}}}}}}});
    std::filesystem::create_directories(workspace);
    LaunchOptions options;
    options.environment = {
        {"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"},
        {"QUILLOP_NET_CA_FILE", fake.certificates().ca.string()},
        {"QUILLOP_NET_CONNECT_TO", fake.connect_to() + "," + fake.api_connect_to()},
        {"QUILLOP_XAI_CLIENT_ID", "11111111-2222-4333-8444-555555555555"},
    };
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();
    ASSERT_NO_FATAL_FAILURE(ensure_tab_session_sidecar(**client, *app, home.path, "s-grok", workspace, sidecar_pid));
    // Reads from the process whose id the call before has just stored; until then sidecar_pid is
    // -1.
    ASSERT_NO_FATAL_FAILURE(read_management_access(sidecar_pid, api, app->errors()));
  }

  // Each request carries the session sidecar's own generation, whatever session the body names;
  // that is why the body naming the global sidecar is refused as stale. A missing answer is
  // recorded as a failure and becomes an empty reply, so callers can still read its fields. A
  // fatal assertion can't be used in a function that returns a value.
  LoopbackReply post(std::string const& body) {
    std::vector<std::string> headers{api.host(), api.bearer(), "Content-Type: application/json",
                                     "x-quillop-sidecar-generation: " + api.generation};
    auto reply = exchange_on_loopback(api.port, ManagementAccess::request("POST", "/api/grok/bearer", headers, body));
    EXPECT_TRUE(reply) << "no answer";
    return reply.value_or(LoopbackReply{});
  }

  // Sign-in polls and refreshes go to the same endpoint, so the start of the form body tells them
  // apart. The poll that fetched the first tokens is not counted, and the expected total after the
  // recoveries is 1 and not 2.
  std::size_t refreshes() const {
    std::size_t count = 0;
    for (auto const& request : fake.requests_to("POST /oauth2/token"))
      if (std::string(request.at("body").as_string()).starts_with("grant_type=refresh_token")) ++count;
    return count;
  }

  // Members are destroyed in reverse order: the bridge client goes before the application, the
  // application before the process sweep, and the home folder and the fake host last, so both
  // outlive the processes that use them.
  FakeXaiService fake;
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  ManagementAccess api;
  int sidecar_pid = -1;
};

TEST_F(GrokBearerApp, verification_through_the_global_sidecar_opens_execution_bearers) {
  auto& bridge = **client;
  auto started = bridge.call("cmd_grok_login_start");
  ASSERT_TRUE(started.at("ok").as_bool()) << json::serialize(started) << day_logs(home);
  std::string const session_id(started.at("result").at("sessionId").as_string());
  // At "validating" the grant is already stored but no model call has confirmed it, the state that
  // the refusals below depend on.
  ASSERT_TRUE(eventually([&] {
    auto answer = bridge.call("cmd_grok_login_status", json::object{{"sessionId", session_id}});
    return answer.at("ok").as_bool() && answer.at("result").at("status") == "validating";
  })) << day_logs(home);
  auto const store = home.data() / "credentials" / "grok-oauth.json";
  auto const grant = json::parse(bearer_file_text(store)).at("grant").as_object();
  std::string const access_token(grant.at("accessToken").as_string());
  std::string const refresh_token(grant.at("refreshToken").as_string());
  std::string const id_token(grant.at("idToken").as_string());
  // The version before any refresh. The recoveries quote it as the rejected one, and the refreshed
  // version must be greater.
  auto const version = grant.at("credentialVersion").as_int64();

  // The global sidecar's identity counts only with its own generation.
  EXPECT_EQ(post(R"({"sessionId":"__global__","purpose":"verification","expectedLineage":"x"})").body,
            R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");
  // With no purpose or reason in the body this asks for an execution bearer, and a stored grant
  // alone does not suffice for one. The refusal must be marked uncacheable just like a granted
  // token.
  auto const early = post(R"({"sessionId":"s-grok"})");
  EXPECT_EQ(early.body,
            R"({"error":{"code":"login_unavailable","message":"Grok 订阅账户尚未通过模型验证","retryable":false},"ok":false})");
  EXPECT_EQ(early.cache_control, "no-store");

  auto verified = bridge.call("cmd_grok_verify_account");
  ASSERT_TRUE(verified.at("ok").as_bool()) << json::serialize(verified) << day_logs(home);
  // The scripted list puts grok-4.3 first, yet grok-build-0.1 is the model called, so the choice
  // is not simply the first listed.
  EXPECT_EQ(json::serialize(verified.at("result")),
            R"({"success":true,"state":"valid","model":"grok-build-0.1","account":{"email":"user@x.test","displayName":"grokker"}})")
      << day_logs(home);
  auto const listings = fake.requests_to("GET /v1/models");
  auto const calls = fake.requests_to("POST /v1/responses");
  // Fatal, because the elements are indexed right after. One verification costs one listing and
  // one model call.
  ASSERT_EQ(listings.size(), 1u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(listings[0].at("authorization"), json::value("Bearer " + access_token));
  EXPECT_EQ(calls[0].at("authorization"), json::value("Bearer " + access_token));
  // Both sides are parsed, so key order and spacing in the request don't matter.
  EXPECT_EQ(json::parse(calls[0].at("body").as_string()),
            json::parse(R"({"model":"grok-build-0.1","input":"ping","max_output_tokens":16})"));
  // Verifying the account also settles the sign-in session, which stood at "validating" until now.
  auto const login = bridge.call("cmd_grok_login_status", json::object{{"sessionId", session_id}});
  EXPECT_EQ(login.at("result").at("status"), json::value("succeeded")) << json::serialize(login);
  ASSERT_TRUE(eventually([&] {
    auto const config = json::parse(bearer_file_text(home.data() / "config.json"));
    auto const* entry = config.as_object().at("providerVerifyStatus").as_object().if_contains("xai-sub");
    return entry != nullptr && entry->at("status") == "valid";
  }));

  // The same request that was refused above is now granted, with the token and version of the
  // original sign-in: verification replaces neither.
  auto const execution = post(R"({"sessionId":"s-grok"})");
  EXPECT_EQ(execution.body, json::serialize(json::object{
                                {"accessToken", access_token}, {"credentialVersion", version}, {"ok", true}}));
  EXPECT_EQ(execution.cache_control, "no-store");

  // The interface's listing now works with an execution bearer.
  auto models = bridge.call("cmd_grok_fetch_models");
  ASSERT_TRUE(models.at("ok").as_bool()) << json::serialize(models);
  EXPECT_EQ(models.at("result"),
            json::parse(R"({"object":"list","data":[{"id":"grok-4.3","object":"model"},{"id":"grok-build-0.1","object":"model"}]})"));

  // Twenty sidecar reports of the current token at once: one refresh, one new token for all.
  std::vector<LoopbackReply> replies(20);
  std::vector<std::thread> callers;
  auto const recovery = json::serialize(
      json::object{{"sessionId", "s-grok"}, {"reason", "auth_recovery"}, {"rejectedCredentialVersion", version}});
  // The vector has its full size before the threads start, so each thread writes its own element
  // with no lock and no reallocation. The captured reply is itself a reference to that element, so
  // it stays right after the loop moves on.
  for (auto& reply : replies) callers.emplace_back([&] { reply = post(recovery); });
  for (auto& caller : callers) caller.join();
  // Equal bodies collapse in the set, so a size of 1 means that all twenty callers got the same
  // token and version.
  std::set<std::string> answers;
  for (auto const& reply : replies) {
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.cache_control, "no-store");
    answers.insert(reply.body);
  }
  ASSERT_EQ(answers.size(), 1u) << *answers.begin();
  auto const refreshed = json::parse(*answers.begin()).as_object();
  EXPECT_EQ(refreshed.at("accessToken"), json::value("at-refreshed-7hQ"));
  auto const new_version = refreshed.at("credentialVersion").as_int64();
  EXPECT_GT(new_version, version);
  EXPECT_EQ(refreshes(), 1u);

  // Quoting the old version again: the stored token at once, nothing refreshed or rewritten.
  auto const config_before = bearer_file_text(home.data() / "config.json");
  // The quoted version is now older than the stored one, so the rejected token has already been
  // replaced and the answer matches the one the twenty received.
  auto const stale = post(recovery);
  EXPECT_EQ(stale.body, *answers.begin());
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(bearer_file_text(home.data() / "config.json"), config_before);

  // Covers the tokens from before and after the refresh, and the management API's own token.
  std::vector<std::string> const secrets{access_token, refresh_token, id_token, "at-refreshed-7hQ",
                                         "rt-refreshed-9Zk", api.token};
  auto const in_output = app->output() + app->errors() + day_logs(home);
  for (auto const& secret : secrets) EXPECT_EQ(in_output.find(secret), std::string::npos) << secret;
  for (auto const& entry : std::filesystem::recursive_directory_iterator(home.data())) {
    // The credential file is skipped because, with no sign-out in this test, it still holds the
    // grant.
    if (!entry.is_regular_file() || entry.path() == store) continue;
    auto const text = bearer_file_text(entry.path());
    for (auto const& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quillop::integration
