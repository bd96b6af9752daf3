// A session's goal run end to end in the staged application on the real sidecar script, driven
// through the management API as an agent in a sidecar drives it (with the secret and the
// generation of a session sidecar's environment) and through the bridge as the interface does:
// the create route's answers and refusals; a goal the model may end is complete after one turn
// and a new goal of the session replaces it in the store; a goal with two executions and no
// exit for the model is canceled at its maximum; a goal the interface created paused starts on
// the session's next chat message.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>

namespace quillop::integration::goal_routes_app_tests {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string const kJson = "Content-Type: application/json";
// Turns are short on the built-in agent; the patience covers starting a session's sidecar on a
// busy machine, the goal's own waits being scaled down.
constexpr auto kGoalPatience = 30s;

class GoalRoutesApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace);
    LaunchOptions options;
    options.environment = {{"QUILLOP_GOAL_TIMING_SCALE", "0.2"},
                           {"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    ASSERT_NO_FATAL_FAILURE(session_sidecar_access(**client, *app, home, "s-goal", workspace, api));
  }

  LoopbackReply send(std::string method, std::string target, std::vector<std::string> headers,
                     std::string body = {}) {
    auto reply =
        exchange_on_loopback(api.port, ManagementAccess::request(method, target, headers, body));
    EXPECT_TRUE(reply) << "no answer to " << method << " " << target;
    return reply.value_or(LoopbackReply{});
  }
  LoopbackReply post(std::string path, json::object const& body) {
    return send(
        "POST", std::move(path),
        {api.host(), api.bearer(), kJson, "x-quillop-sidecar-generation: " + api.generation},
        json::serialize(body));
  }
  static json::object answer(LoopbackReply const& reply) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto value = json::parse(reply.body);
    return value.is_object() ? value.as_object() : json::object{};
  }

  json::object create_body(std::string const& session, std::string const& objective) const {
    return {
        {"sessionId", session}, {"workspacePath", workspace.string()}, {"objective", objective}};
  }
  // The session's goal as the interface reads it, finished or not; null when it has none.
  json::value goal_of(std::string const& session) {
    auto read = (*client)->call("cmd_get_session_goal",
                                json::object{{"sessionId", session}, {"includeTerminal", true}});
    EXPECT_EQ(read["ok"], true) << json::serialize(read);
    return read["result"];
  }
  // Waits for the session's goal to reach `status` with no turn held (the model ends a goal
  // before its turn is finalized); the goal as it then stands.
  json::object goal_once(std::string const& session, std::string const& status) {
    json::value goal;
    bool const reached = eventually(
        [&] {
          goal = goal_of(session);
          return goal.is_object() && goal.as_object().at("status") == status.c_str() &&
                 goal.as_object().at("isExecuting") == false;
        },
        kGoalPatience);
    EXPECT_TRUE(reached) << "goal of " << session << " never settled " << status << ": "
                         << json::serialize(goal) << "\n"
                         << day_logs(home) << app->errors();
    return goal.is_object() ? goal.as_object() : json::object{};
  }
  // The user lines of the session's transcript, in order.
  std::vector<std::string> user_lines(std::string const& session) {
    std::vector<std::string> out;
    auto const path = home.data() / "sessions" / (session + ".jsonl");
    if (!std::filesystem::exists(path)) return out;
    for (auto const& line : nonempty_lines(read_text(path))) {
      auto const entry = json::parse(line).as_object();
      if (entry.at("role") == "user") out.emplace_back(entry.at("content").as_string());
    }
    return out;
  }
  std::string store_text() const { return read_text(home.data() / "session_goals.json"); }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  ManagementAccess api;
};

TEST_F(GoalRoutesApp, a_created_goal_runs_once_and_is_complete_and_a_new_one_replaces_it) {
  auto pending = post("/api/goal/create", create_body("pending-x", "Early"));
  EXPECT_EQ(
      pending.body,
      R"({"code":"goal_error","error":"Goal requires a materialized Session identity","goal":null,"ok":false})");
  auto no_objective = send("POST", "/api/goal/create", {api.host(), api.bearer(), kJson},
                           R"({"sessionId":"s-goal","workspacePath":"/w"})");
  EXPECT_EQ(no_objective.status, 422u);
  EXPECT_NE(no_objective.body.find("missing field `objective`"), std::string::npos)
      << no_objective.body;
  auto zero = create_body("s-goal", "Never");
  zero["endConditions"] = json::object{{"maxExecutions", 0}};
  EXPECT_EQ(answer(post("/api/goal/create", zero)).at("error"),
            "endConditions.maxExecutions must be at least 1");
  EXPECT_FALSE(std::filesystem::exists(home.data() / "session_goals.json"))
      << "no refusal wrote the store";

  auto created = post("/api/goal/create", create_body("s-goal", "Count the open issues"));
  EXPECT_TRUE(created.body.starts_with(R"({"goal":{"id":"goal_)")) << created.body;
  EXPECT_TRUE(created.body.ends_with(R"(,"ok":true})")) << created.body;
  auto const first = answer(created).at("goal").as_object();
  EXPECT_EQ(first.at("status"), "active");
  std::string const first_id(first.at("id").as_string());

  auto const done = goal_once("s-goal", "complete");
  EXPECT_EQ(done.at("id"), first_id.c_str());
  EXPECT_EQ(done.at("turnCount"), 1);
  EXPECT_EQ(done.at("terminalReason"), "The built-in agent finished the objective");
  EXPECT_EQ(done.at("isExecuting"), false);
  EXPECT_EQ(user_lines("s-goal"), std::vector<std::string>{"Count the open issues"});
  EXPECT_EQ(answer(send("GET", "/api/goal/get?sessionId=s-goal", {api.host(), api.bearer()})),
            (json::object{{"goal", nullptr}, {"ok", true}}))
      << "a finished goal is not the session's current one";

  auto again = answer(post("/api/goal/create", create_body("s-goal", "Close the stale ones")));
  ASSERT_EQ(again.at("ok"), true) << json::serialize(again);
  auto const stored = store_text();
  EXPECT_NE(stored.find(std::string(again.at("goal").at("id").as_string())), std::string::npos);
  EXPECT_EQ(stored.find(first_id), std::string::npos) << "the finished goal left the store";
}

TEST_F(GoalRoutesApp, a_goal_the_model_may_not_end_is_canceled_at_its_maximum_executions) {
  auto body = create_body("s-max", "Water the plants");
  body["endConditions"] = json::object{{"aiCanExit", false}, {"maxExecutions", 2}};
  auto created = answer(post("/api/goal/create", body));
  ASSERT_EQ(created.at("ok"), true) << json::serialize(created);

  auto const ended = goal_once("s-max", "canceled");
  EXPECT_EQ(ended.at("terminalReason"), "Goal maximum executions reached");
  EXPECT_EQ(ended.at("turnCount"), 2);
  EXPECT_EQ(ended.at("isExecuting"), false);
  EXPECT_EQ(ended.count("executionNumber"), 0u);
  EXPECT_EQ(store_text().find("currentTurn"), std::string::npos) << store_text();
  EXPECT_EQ(user_lines("s-max"),
            (std::vector<std::string>{"Water the plants", "Water the plants"}));
}

TEST_F(GoalRoutesApp, a_goal_created_paused_starts_on_the_sessions_next_chat_message) {
  auto created =
      (*client)->call("cmd_create_session_goal",
                      json::object{{"config", json::object{{"workspacePath", workspace.string()},
                                                           {"sessionId", "s-goal"},
                                                           {"objective", "Sort the inbox"},
                                                           {"endConditions", json::object{}},
                                                           {"notifyEnabled", false},
                                                           {"permissionMode", "default"}}}});
  ASSERT_EQ(created["ok"], true) << json::serialize(created);
  EXPECT_EQ(answer(send("GET", "/api/goal/get?sessionId=s-goal", {api.host(), api.bearer()}))
                .at("goal")
                .at("status"),
            "paused");

  auto ensured = (*client)->call("cmd_ensure_session_sidecar",
                                 json::object{{"sessionId", "s-goal"},
                                              {"workspacePath", workspace.string()},
                                              {"ownerType", "tab"},
                                              {"ownerId", "t1"}});
  ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured);
  auto const sidecar_port =
      static_cast<std::uint16_t>(ensured["result"].as_object().at("port").as_int64());
  std::string const chat = R"({"text":"Please start","sessionId":"s-goal"})";
  auto sent = exchange_on_loopback(
      sidecar_port,
      ManagementAccess::request("POST", "/api/chat/send",
                                {"Host: 127.0.0.1:" + std::to_string(sidecar_port), kJson,
                                 caller_secret_line(sidecar_port, home.path)},
                                chat));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 202u) << sent->body;

  // The chat message is the goal's first turn; the continuation it arms ends the goal.
  auto const done = goal_once("s-goal", "complete");
  EXPECT_EQ(done.at("turnCount"), 2);
  EXPECT_EQ(user_lines("s-goal"), (std::vector<std::string>{"Please start", "Sort the inbox"}));
}

}  // namespace
}  // namespace quillop::integration::goal_routes_app_tests
