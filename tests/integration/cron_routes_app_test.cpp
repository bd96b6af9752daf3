// The staged application's cron routes as a session sidecar reaches them, with the port and
// token from that sidecar's environment: the server's checks in front of them, a minimal
// create through its edits (the restart, a refused edit that keeps the schedule), stop, run,
// the run history's limits, the hidden memory job, and a delete made twice.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
#include "task_center/task.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

std::string const kJson = "Content-Type: application/json";
std::string const kManaged =
    "Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces";

std::string run_line(int ts) {
  return R"({"ts":)" + std::to_string(ts) +
         R"(,"ok":true,"durationMs":5,"content":"c","error":null})";
}

class CronRoutesApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace);
    // The hidden memory job is stopped, so nothing of it runs while the test does.
    Task managed = seeded_task("m-molt", "Memory molt", workspace, TaskExecutionMode::recurring,
                               TaskStatus::stopped);
    managed.interval_minutes = 60;
    managed.managed_kind = " memory_molt ";
    write_seeded_tasks(home, {managed}, "Molt\n");
    LaunchOptions options;
    options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    ASSERT_NO_FATAL_FAILURE(session_sidecar_access(**client, *app, home, "s-cron", workspace, api));
  }

  LoopbackReply send(std::string method, std::string target, std::vector<std::string> headers,
                     std::string body = {}) {
    auto reply =
        exchange_on_loopback(api.port, ManagementAccess::request(method, target, headers, body));
    EXPECT_TRUE(reply) << "no answer to " << method << " " << target;
    return reply.value_or(LoopbackReply{});
  }
  json::object answer(LoopbackReply const& reply) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto value = json::parse(reply.body);
    return value.is_object() ? value.as_object() : json::object{};
  }
  json::object get(std::string target) {
    auto reply = send("GET", std::move(target), {api.host(), api.bearer()});
    last_body = reply.body;
    return answer(reply);
  }
  json::object post(std::string path, json::object body) {
    auto reply =
        send("POST", std::move(path), {api.host(), api.bearer(), kJson}, json::serialize(body));
    last_body = reply.body;
    return answer(reply);
  }
  std::vector<std::string> history(std::string const& id) {
    std::vector<std::string> out;
    auto task = stored_task(home, id);
    if (!task) return out;
    for (auto const& change : task->status_history) out.push_back(change.message.value_or(""));
    return out;
  }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  ManagementAccess api;
  std::string last_body;
};

TEST_F(CronRoutesApp, an_agent_manages_a_cron_task_from_create_to_delete) {
  // The server's checks stand in front of every cron route.
  EXPECT_EQ(send("GET", "/api/cron/list", {api.host()}).status, 401u);
  EXPECT_EQ(send("GET", "/api/cron/list",
                 {"Host: evil.example:" + std::to_string(api.port), api.bearer()})
                .status,
            403u);
  EXPECT_EQ(send("POST", "/api/cron/create", {api.host(), api.bearer(), "Content-Type: text/plain"},
                 R"({"message":"m","workspacePath":"/w"})")
                .status,
            415u);

  // A minimal create: running every 30 minutes in new sessions, due at a "+00:00" time.
  auto created = post("/api/cron/create",
                      {{"message", "Tidy the notes"}, {"workspacePath", workspace.string()}});
  ASSERT_EQ(created.at("ok"), true) << last_body;
  EXPECT_EQ(created.at("status"), "running");
  ASSERT_TRUE(created.at("nextExecutionAt").is_string()) << last_body;
  EXPECT_TRUE(created.at("nextExecutionAt").as_string().ends_with("+00:00"));
  std::string const id(created.at("taskId").as_string());
  auto const task = stored_task(home, id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->interval_minutes, std::optional<std::uint32_t>(30));
  EXPECT_EQ(task->run_mode, std::optional(task_center::TaskRunMode::new_session));

  // The memory job is neither listed nor counted nor reachable.
  auto listed = get("/api/cron/list");
  ASSERT_EQ(listed.at("tasks").as_array().size(), 1u) << last_body;
  auto const& row = listed.at("tasks").at(0);
  EXPECT_EQ(row.at("id"), json::value(id));
  EXPECT_EQ(row.at("intervalMinutes"), 30);
  EXPECT_TRUE(row.at("createdAt").as_string().ends_with("+00:00"));
  auto status = get("/api/cron/status");
  EXPECT_EQ(status.at("totalTasks"), 1);
  EXPECT_EQ(status.at("runningTasks"), 1);
  post("/api/cron/stop", {{"taskId", "m-molt"}});
  EXPECT_EQ(last_body, R"({"error":")" + kManaged + R"(","ok":false})");

  // A patch of the running task: three history entries, running again.
  auto edited = post("/api/cron/update", {{"taskId", id}, {"patch", {{"prompt", "Tidy again"}}}});
  ASSERT_EQ(edited.at("ok"), true) << last_body;
  EXPECT_EQ(edited.at("task").at("status"), "running");
  EXPECT_EQ(edited.at("task").at("prompt"), "Tidy again");
  EXPECT_EQ(history(id), (std::vector<std::string>{"created (direct)", "dispatched",
                                                   "scheduled task settings changed",
                                                   "scheduled task settings saved", "dispatched"}));
  // A patch the store refuses after the stop: refused, and the task is running again.
  auto refused =
      post("/api/cron/update",
           {{"taskId", id}, {"patch", {{"schedule", {{"kind", "cron"}, {"expr", "nonsense"}}}}}});
  EXPECT_EQ(refused.at("ok"), false) << last_body;
  EXPECT_EQ(get("/api/cron/list").at("tasks").at(0).at("status"), "running") << last_body;
  EXPECT_EQ(history(id).back(), "dispatched");

  // Stop, then run puts it back on its schedule.
  post("/api/cron/stop", {{"taskId", id}});
  EXPECT_EQ(last_body, R"({"ok":true,"status":"stopped","taskId":")" + id + R"("})");
  post("/api/cron/run", {{"taskId", id}});
  EXPECT_EQ(last_body, R"({"ok":true})");
  EXPECT_EQ(get("/api/cron/list").at("tasks").at(0).at("status"), "running");

  // The run history: at most 100, and a damaged last line uses up a limit of 1.
  std::string lines;
  for (int ts = 1; ts <= 150; ++ts) lines += run_line(ts) + "\n";
  home.write(".quillop/cron_runs/" + id + ".jsonl", lines);
  auto most = get("/api/cron/runs?taskId=" + id + "&limit=1000");
  ASSERT_EQ(most.at("runs").as_array().size(), 100u) << last_body;
  EXPECT_EQ(most.at("runs").at(0).at("ts"), 51);
  home.write(".quillop/cron_runs/" + id + ".jsonl", lines + "{\"ts\":151,\n");
  get("/api/cron/runs?taskId=" + id + "&limit=1");
  EXPECT_EQ(last_body, R"({"ok":true,"runs":[]})");
  EXPECT_EQ(
      send("GET", "/api/cron/runs?taskId=" + id + "&limit=-1", {api.host(), api.bearer()}).status,
      400u);

  // Delete twice: done, then not found.
  post("/api/cron/delete", {{"taskId", id}});
  EXPECT_EQ(last_body, R"({"ok":true})");
  post("/api/cron/delete", {{"taskId", id}});
  EXPECT_EQ(last_body, R"({"ok":false,"error":"Task not found: )" + id + R"("})");
  get("/api/cron/list");
  EXPECT_EQ(last_body, R"({"ok":true,"tasks":[]})");
}

}  // namespace
}  // namespace quillop::integration
