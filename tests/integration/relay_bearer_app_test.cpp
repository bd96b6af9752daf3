// The staged application's relay bearer route as a session sidecar reaches it: the port,
// secret and generation from the sidecar's own environment, a relay token minted at the fake
// account service once for twenty callers at once, the identity refusals before any mint,
// the account's error after sign-out, and no relay, access or refresh token or management
// secret anywhere in the day log, the application's output or the data folder.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"
#include "support/fake_account_service.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using test_support::FakeAccountService;

// Opened in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string whole_file(std::filesystem::path const& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each test gets a fresh fixture: its own fake account service, home, application and session
// sidecar. The requests are sent with the access data of that sidecar, so they carry an identity
// the application itself handed out.
class RelayBearerApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.running());
    std::filesystem::create_directories(workspace);
    LaunchOptions options;
    // The account service address goes in through the launch environment, so the fake must be
    // running before the application starts.
    options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}, {"QUILLOP_API_BASE_URL", fake.base_url()}};
    // A fatal assertion inside a helper returns from that helper only. The wrapper is what stops
    // SetUp here, before the lines below use a missing application or client.
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();
    // The order matters: this call fills in sidecar_pid, and the next one reads port, secret and
    // generation for api from that process.
    ASSERT_NO_FATAL_FAILURE(ensure_tab_session_sidecar(**client, *app, home.path, "s-relay", workspace, sidecar_pid));
    ASSERT_NO_FATAL_FAILURE(read_management_access(sidecar_pid, api, app->errors()));
  }

  // Without a generation the header is left out altogether, which is a different case from sending
  // a wrong number. A missing answer is recorded as a failure and gives a default reply, so a
  // caller on another thread can still finish.
  LoopbackReply post(std::string const& body, std::optional<std::string> generation, std::string method = "POST") {
    std::vector<std::string> headers{api.host(), api.bearer(), "Content-Type: application/json"};
    if (generation) headers.push_back("x-quillop-sidecar-generation: " + *generation);
    auto reply = exchange_on_loopback(api.port, ManagementAccess::request(method, "/api/relay/bearer", headers, body));
    EXPECT_TRUE(reply) << "no answer";
    return reply.value_or(LoopbackReply{});
  }

  // Counts what has reached the fake since the fixture was built, so a later check also covers the
  // steps before it.
  std::size_t mints() const { return fake.requests_to("POST /v1/relay/tokens").size(); }

  // Members are destroyed in reverse order: the client and the application go before the sweep and
  // the home, and the fake service outlives them all.
  FakeAccountService fake;
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  ManagementAccess api;
  int sidecar_pid = -1;
};

TEST_F(RelayBearerApp, refusals_come_before_any_mint_and_every_answer_is_no_store) {
  // Signed in first, so the zero mints at the end are due to the refusals and not to a missing
  // account.
  auto signed_in = (*client)->call("cmd_quillop_password_login",
                                   json::object{{"email", "user@example.com"}, {"password", "pass-word-1"}});
  ASSERT_TRUE(signed_in.at("ok").as_bool()) << json::serialize(signed_in);
  // A well-formed number that is not the current one: with generation 7 in force, 8 is sent.
  auto const stale = std::to_string(std::stoull(api.generation) + 1);
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::optional<std::string> generation;
    unsigned status;
    std::string answer;  // empty: not compared
  };
  // The first row breaks two rules at once, and its answer names the session id, which fixes that
  // check ahead of the generation check. The unknown session comes with a current generation and
  // still gets the stale answer, so a generation counts only together with its own session.
  Case const cases[] = {
      {"a blank session id, without a header", "POST", R"({"sessionId":"  "})", std::nullopt, 200,
       R"({"code":"invalid_request","error":"sessionId is required","ok":false})"},
      {"no generation header", "POST", R"({"sessionId":"s-relay"})", std::nullopt, 200,
       R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
      {"a stale generation", "POST", R"({"sessionId":"s-relay"})", stale, 200,
       R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})"},
      {"an unknown session", "POST", R"({"sessionId":"s-other"})", api.generation, 200,
       R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})"},
      {"no session id", "POST", R"({"sidecarId":"s-relay"})", api.generation, 422, ""},
      {"a GET", "GET", "", api.generation, 405, ""},
  };
  for (auto const& c : cases) {
    auto const reply = post(c.body, c.generation, c.method);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer) << c.name;
    }
    // These refusals travel as status 200 with the reason in the JSON body, so the header is
    // checked on them.
    if (c.status == 200) {
      EXPECT_EQ(reply.cache_control, "no-store") << c.name;
    }
  }
  // One check after the loop covers all the rows, because the count is cumulative.
  EXPECT_EQ(mints(), 0u);
}

TEST_F(RelayBearerApp, twenty_sidecar_requests_share_one_mint_and_sign_out_ends_the_handout) {
  std::string const password = "pass-word-2";
  auto signed_in = (*client)->call("cmd_quillop_password_login",
                                   json::object{{"email", "user@example.com"}, {"password", password}});
  ASSERT_TRUE(signed_in.at("ok").as_bool()) << json::serialize(signed_in);

  // Sized up front, so each thread writes its own element without a lock and nothing is
  // reallocated under it.
  std::vector<LoopbackReply> replies(20);
  std::vector<std::thread> callers;
  // The even callers pad the id with spaces and add an extra member; they must get the same answer
  // as the odd ones.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Half by object, half by the array form, with the sidecar id beside the session id.
    std::string const body = i % 2 == 0 ? R"({"sessionId":" s-relay ","extra":[1]})" : R"(["s-relay","s-relay"])";
    // The index and the body are captured by value, because both change or end with the loop pass
    // while the thread may still be running.
    callers.emplace_back([&, i, body] { replies[i] = post(body, api.generation); });
  }
  for (auto& caller : callers) caller.join();
  // A set drops duplicates, so a size of one after twenty inserts means that every caller got the
  // same token.
  std::set<std::string> tokens;
  for (auto const& reply : replies) {
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.cache_control, "no-store");
    auto const answer = json::parse(reply.body).as_object();
    ASSERT_EQ(answer.at("ok"), json::value(true)) << reply.body;
    tokens.insert(std::string(answer.at("accessToken").as_string()));
    // Comparing the whole text also fixes the member order and rules out further members.
    EXPECT_EQ(reply.body, json::serialize(json::object{{"accessToken", answer.at("accessToken")},
                                                       {"baseUrl", fake.base_url() + "/relay/anthropic"},
                                                       {"ok", true}}));
  }
  ASSERT_EQ(tokens.size(), 1u);
  auto const relay_token = *tokens.begin();
  ASSERT_EQ(mints(), 1u);
  auto const mint = fake.requests_to("POST /v1/relay/tokens").at(0);
  auto const device = (*client)->call("cmd_get_device_id");
  EXPECT_EQ(FakeAccountService::body_of(mint), (json::object{{"deviceId", device.at("result")}}));
  // Drops the seven characters of "Bearer ", so "Bearer abc" gives "abc".
  std::string const access_token = std::string(mint.at("authorization").as_string()).substr(7);
  // An empty string is found at position 0 of any text, so the search for secrets below would fail
  // for the wrong reason.
  ASSERT_FALSE(access_token.empty());

  // A replaced or unknown generation gets nothing, even with the token cached.
  auto const stale = post(R"({"sessionId":"s-relay"})", std::to_string(std::stoull(api.generation) + 1));
  EXPECT_EQ(stale.body, R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");

  auto const credential = home.data() / "credentials" / "quillop-account.json";
  // Read while still signed in, when the credential file holds the refresh token. That file lies
  // in the folder searched at the end, so the search has to come after the sign-out.
  std::string const refresh_token(json::parse(whole_file(credential)).as_object().at("refreshToken").as_string());
  auto logout = (*client)->call("cmd_quillop_logout");
  ASSERT_TRUE(logout.at("ok").as_bool()) << json::serialize(logout);
  // Session and generation are still current here, so the refusal comes from the account state,
  // and the token minted earlier is no longer handed out.
  auto const after = post(R"({"sessionId":"s-relay"})", api.generation);
  EXPECT_EQ(after.cache_control, "no-store");
  auto const refused = json::parse(after.body).as_object();
  EXPECT_EQ(refused.at("code"), json::value("relay_unavailable")) << after.body;
  EXPECT_EQ(refused.at("ok"), json::value(false));
  auto const& error = refused.at("error").as_object();
  EXPECT_EQ(error.at("code"), json::value("auth_required")) << after.body;
  EXPECT_TRUE(error.at("message").is_string());
  EXPECT_EQ(error.at("retryable"), json::value(false));
  // Joining the names in order pins both the set of members and their sequence.
  std::string keys;
  for (auto const& member : error) keys += std::string(member.key()) + ",";
  EXPECT_EQ(keys, "code,message,retryable,");
  EXPECT_EQ(mints(), 1u);

  std::vector<std::string> const secrets{relay_token, access_token, refresh_token, api.token, password};
  auto const in_output = app->output() + app->errors() + day_logs(home);
  // A failure prints the position found, not the secret itself.
  for (auto const& secret : secrets) EXPECT_EQ(in_output.find(secret), std::string::npos);
  for (auto const& entry : std::filesystem::recursive_directory_iterator(home.data())) {
    // Skips folders and the bridge's socket, which cannot be read as files.
    if (!entry.is_regular_file()) continue;
    auto const text = whole_file(entry.path());
    for (auto const& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
  }
}

TEST_F(RelayBearerApp, the_sidecar_bearer_client_gets_the_token_with_a_session_sidecars_environment) {
  auto const lib = std::filesystem::path(QUILLOP_APP_DIR) / "Resources" / "lib";
  // What a sidecar does: its launch environment read from its own process environment, the
  // bearer asked for, and only what is not secret printed.
  std::string const script = R"(
import { pathToFileURL } from 'node:url';
const lib = )" + json::serialize(json::string(lib.string())) +
                             R"(;
const { readLaunchEnv } = await import(pathToFileURL(`${lib}/launch_args.js`).href);
const { relayBearer } = await import(pathToFileURL(`${lib}/bearer_client.js`).href);
try {
  const bearer = await relayBearer(readLaunchEnv(process.env), { sessionId: 's-relay' });
  console.log(JSON.stringify({ baseUrl: bearer.baseUrl, tokenLength: bearer.accessToken.length }));
} catch (error) {
  console.log(`${error.name} ${error.code} ${error.accountError?.code}: ${error.message}`);
}
)";
  // Taken once and used for both runs, so signing in has to take effect without a new sidecar or a
  // new environment.
  auto const environment = environment_of(sidecar_pid);
  auto const signed_out = run_staged_node(script, environment, home.path / "bearer-output.txt");
  ASSERT_EQ(signed_out.status, 0) << signed_out.output;
  // The words are the error's name, the relay's code and the account's code; the message after the
  // colon is left open.
  EXPECT_TRUE(signed_out.output.starts_with("RelayBearerError relay_unavailable auth_required: ")) << signed_out.output;

  auto signed_in = (*client)->call("cmd_quillop_password_login",
                                   json::object{{"email", "user@example.com"}, {"password", "pass-word-3"}});
  ASSERT_TRUE(signed_in.at("ok").as_bool()) << json::serialize(signed_in);
  auto const got = run_staged_node(script, environment, home.path / "bearer-output.txt");
  ASSERT_EQ(got.status, 0) << got.output;
  // The count includes the signed-out run, which therefore minted nothing.
  ASSERT_EQ(mints(), 1u) << got.output;
  // Fetches the same cached token directly, to learn the length the script should have printed;
  // the last check confirms that this caused no second mint.
  auto const direct = post(R"({"sessionId":"s-relay"})", api.generation);
  auto const token = std::string(json::parse(direct.body).at("accessToken").as_string());
  EXPECT_EQ(got.output, json::serialize(json::object{{"baseUrl", fake.base_url() + "/relay/anthropic"},
                                                     {"tokenLength", token.size()}}) +
                            "\n");
  EXPECT_EQ(got.output.find(token), std::string::npos);
  EXPECT_EQ(mints(), 1u);
}

}  // namespace
}  // namespace quillop::integration
