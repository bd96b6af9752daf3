// The staged application's management API as its sidecars reach it: the port and token from a
// sidecar's environment, the caller check before routing, the reading rules, a launch-guard
// admission for a live session sidecar, the start-up log lines, and no trace of the token in
// any file the application writes; and the sidecars' own management client, run by the staged
// Node.js with exactly a session sidecar's environment.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

struct ApiCall {
  std::string method = "POST";
  std::string target = "/api/runtime/sdk-child/admit";
  std::vector<std::string> headers;
  std::string body;
};

std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class ManagementApiApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace);
    LaunchOptions options;
    options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }

  std::string host() const { return api.host(); }
  std::string bearer() const { return api.bearer(); }

  LoopbackReply call(ApiCall const& request) {
    auto reply = exchange_on_loopback(
        api.port,
        ManagementAccess::request(request.method, request.target, request.headers, request.body));
    EXPECT_TRUE(reply) << "no answer to " << request.method << " " << request.target;
    return reply.value_or(LoopbackReply{});
  }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  ManagementAccess api;
};

TEST_F(ManagementApiApp, serves_its_sidecars_and_refuses_every_other_caller) {
  // The interface asks for the global sidecar only after the bind, so it has the endpoint.
  ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();
  int global_pid = sidecar_pid_on(*port_file(home), home.path);
  ASSERT_GT(global_pid, 0);
  ASSERT_NO_FATAL_FAILURE(read_management_access(global_pid, api, app->errors()));
  auto const& port = api.port;
  auto const& token = api.token;
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));

  int session_pid = -1;
  ASSERT_NO_FATAL_FAILURE(
      ensure_tab_session_sidecar(**client, *app, home.path, "s-api", workspace, session_pid));
  auto session_env = environment_of(session_pid);
  EXPECT_EQ(session_env["QUILLOP_MANAGEMENT_PORT"], std::to_string(port));
  EXPECT_EQ(session_env["QUILLOP_MANAGEMENT_TOKEN"], token);
  auto const generation = session_env["QUILLOP_SIDECAR_GENERATION"];
  ASSERT_FALSE(generation.empty());

  std::string const identity(64, 'c');
  std::string const admit_body =
      R"({"sidecarId":"s-api","executableIdentity":")" + identity + R"("})";
  std::string const json_type = "Content-Type: application/json";
  struct Case {
    std::string name;
    ApiCall request;
    unsigned status;
    std::string body;  // empty: not compared
  };
  Case const cases[] = {
      {"no token",
       {.headers = {host(), json_type}, .body = admit_body},
       401,
       "Missing or invalid management API token"},
      {"no token on an unknown path",
       {.target = "/api/nope", .headers = {host()}, .body = ""},
       401,
       "Missing or invalid management API token"},
      {"a wrong token",
       {.headers = {host(), "Authorization: Bearer " + std::string(64, '0'), json_type},
        .body = admit_body},
       401,
       "Missing or invalid management API token"},
      {"a foreign host",
       {.headers = {"Host: evil.example:" + std::to_string(port), bearer(), json_type},
        .body = admit_body},
       403,
       "Host not allowed"},
      {"an origin",
       {.headers = {host(), bearer(), "Origin: http://evil.example", json_type},
        .body = admit_body},
       403,
       "Cross-origin requests are not allowed"},
      {"an unknown path",
       {.target = "/api/nope", .headers = {host(), bearer()}, .body = ""},
       404,
       ""},
      {"GET on a POST route",
       {.method = "GET", .headers = {host(), bearer()}, .body = ""},
       405,
       ""},
      {"text/plain",
       {.headers = {host(), bearer(), "Content-Type: text/plain"}, .body = admit_body},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"a trailing x",
       {.headers = {host(), bearer(), json_type}, .body = admit_body + "x"},
       400,
       ""},
      {"an integer id",
       {.headers = {host(), bearer(), json_type},
        .body = R"({"sidecarId":5,"executableIdentity":")" + identity + R"("})"},
       422,
       "Failed to deserialize the JSON body into the target type: sidecarId: invalid type: integer "
       "`5`, expected a "
       "string at line 1 column 14"},
      {"no generation",
       {.headers = {host(), bearer(), json_type}, .body = admit_body},
       200,
       R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
      {"the session sidecar",
       {.headers = {"Host: localhost:" + std::to_string(port), bearer(), json_type,
                    "x-quillop-sidecar-generation: " + generation},
        .body = admit_body},
       200,
       R"({"admissionEpoch":1,"admitted":true,"errorCode":null,"ok":true,"retryAfterMs":0})"},
  };
  for (auto const& c : cases) {
    auto reply = call(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.cache_control, "no-store") << c.name;
    }
  }
  // The configuration routes are served by the same router.
  auto removed = call({.target = "/api/mcp/remove-references",
                       .headers = {host(), bearer(), json_type},
                       .body = R"({"serverId":"nobody"})"});
  EXPECT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.body, R"({"cronUpdated":0,"ok":true,"taskUpdated":0})");
  auto changed = call({.target = "/api/app/config-changed",
                       .headers = {host(), bearer(), json_type},
                       .body = "{}"});
  EXPECT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(changed.body, R"({"ok":true})");
  // Refused by its announced length, one byte over the limit.
  auto oversized = exchange_on_loopback(port, "POST /api/runtime/sdk-child/admit HTTP/1.1\r\n" +
                                                  host() + "\r\n" + bearer() + "\r\n" + json_type +
                                                  "\r\nContent-Length: 52428801\r\n\r\n");
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->status, 413u);
  EXPECT_EQ(oversized->body, "Failed to buffer the request body: length limit exceeded");

  auto const started = "[management-api] Started on http://127.0.0.1:" + std::to_string(port);
  auto const announced = "[App] Management API started on port " + std::to_string(port);
  std::string logs;
  ASSERT_TRUE(eventually([&] {
    logs = day_logs(home);
    return logs.find(announced) != std::string::npos;
  })) << logs;
  auto const started_at = logs.find(started);
  ASSERT_NE(started_at, std::string::npos);
  EXPECT_LT(started_at, logs.find(announced));

  // The token lives in memory and the sidecars' environments only.
  app->stop();
  std::string holders;
  for (auto const& entry : std::filesystem::recursive_directory_iterator(
           home.path, std::filesystem::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string const text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (text.find(token) != std::string::npos) holders += entry.path().string() + " ";
  }
  EXPECT_EQ(holders, "");
}

TEST_F(ManagementApiApp, the_sidecar_client_reaches_it_with_a_session_sidecars_environment) {
  // The session sidecar is asked for after the bind, so its environment has the endpoint.
  ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();
  int session_pid = -1;
  ASSERT_NO_FATAL_FAILURE(
      ensure_tab_session_sidecar(**client, *app, home.path, "s-client", workspace, session_pid));
  auto const session_env = environment_of(session_pid);
  ASSERT_TRUE(session_env.contains("QUILLOP_MANAGEMENT_TOKEN")) << app->errors();
  ASSERT_TRUE(session_env.contains("QUILLOP_SIDECAR_GENERATION"));
  ASSERT_TRUE(session_env.contains("QUILLOP_SIDECAR_ID"));

  // What a sidecar does at run time: the launch environment read from its own process
  // environment, one plain call and one on behalf of this sidecar.
  auto const lib = std::filesystem::path(QUILLOP_APP_DIR) / "Resources" / "lib";
  std::string const script = R"(
import { pathToFileURL } from 'node:url';
const lib = )" + json::serialize(json::string(lib.string())) +
                             R"(;
const { readLaunchEnv } = await import(pathToFileURL(`${lib}/launch_args.js`).href);
const { createManagementClient } = await import(pathToFileURL(`${lib}/management_client.js`).href);
const launchEnv = readLaunchEnv(process.env);
const client = createManagementClient(launchEnv, { timeoutMs: 15000 });
try {
  console.log(JSON.stringify(await client.post('/api/app/config-changed', {})));
  const admit = { sidecarId: launchEnv.sidecarId, executableIdentity: 'c'.repeat(64) };
  console.log(JSON.stringify(await client.post('/api/runtime/sdk-child/admit', admit, { forSidecar: true })));
} catch (error) {
  console.log(`${error.name}: ${error.message}`);
  process.exitCode = 1;
}
)";

  auto without_token = session_env;
  without_token.erase("QUILLOP_MANAGEMENT_TOKEN");
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    int status;
    std::vector<std::string> lines;  // "admitted": parsed and checked as an admission
  };
  Case const cases[] = {
      {"the session sidecar's environment", session_env, 0, {R"({"ok":true})", "admitted"}},
      // Refused before anything is sent: the first call already fails.
      {"without the token",
       without_token,
       1,
       {"ManagementClientError: management API token is not set (QUILLOP_MANAGEMENT_TOKEN)"}},
  };
  for (auto const& c : cases) {
    auto const run = run_staged_node(script, c.environment, home.path / "client-output.txt");
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.output;
    auto const lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name << ": " << run.output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i] != "admitted") {
        EXPECT_EQ(lines[i], c.lines[i]) << c.name;
        continue;
      }
      boost::system::error_code ec;
      auto const answer = json::parse(lines[i], ec);
      ASSERT_FALSE(ec) << c.name << ": " << lines[i];
      ASSERT_TRUE(answer.is_object()) << lines[i];
      // The epoch counts the admissions so far; the rest of the answer is fixed.
      auto admission = answer.as_object();
      auto const* epoch = admission.if_contains("admissionEpoch");
      ASSERT_TRUE(epoch && epoch->is_int64() && epoch->as_int64() >= 1) << lines[i];
      admission.erase("admissionEpoch");
      json::object const expected{
          {"admitted", true}, {"errorCode", nullptr}, {"ok", true}, {"retryAfterMs", 0}};
      EXPECT_EQ(admission, expected) << c.name << ": " << lines[i];
    }
  }
}

}  // namespace
}  // namespace quillop::integration
