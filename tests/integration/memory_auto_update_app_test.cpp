// The memory auto-update task in the staged application: armed at start-up from the agents of
// `config.json`, hidden from the cron list, answered again by its IPC configure, and kept with
// its start time across a restart.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view armed = "[memory-auto-update] armed managed Task ";

std::size_t count_of(std::string const& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

class MemoryAutoUpdateApp : public ::testing::Test {
 protected:
  MemoryAutoUpdateApp() {
    stdfs::create_directories(workspace());
    json::object agent{{"id", "agent-m"},
                       {"name", "Agent M"},
                       {"enabled", true},
                       {"workspacePath", workspace().string()},
                       {"memoryAutoUpdate",
                        {{"enabled", true},
                         {"queryThreshold", 1},
                         {"updateWindowStart", "00:00"},
                         {"updateWindowEnd", "23:59"},
                         {"updateWindowTimezone", "UTC"}}}};
    home.write(".quillop/config.json", json::serialize(json::object{{"agents", json::array{agent}}}));
  }

  void start(std::size_t armed_lines) {
    LaunchOptions options;
    options.await_task_center = true;
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    ASSERT_TRUE(eventually([&] { return count_of(day_logs(home), armed) >= armed_lines; }, 20s))
        << day_logs(home);
  }

  void stop() {
    client.reset();
    if (app) app->stop();
    app.reset();
  }

  std::vector<json::object> managed_tasks() const {
    std::vector<json::object> out;
    for (auto const& line : nonempty_lines(read_text(home.data() / "tasks.jsonl"))) {
      auto task = json::parse(line).as_object();
      if (task["managedKind"] == "memory_auto_update_batch") out.push_back(task);
    }
    return out;
  }

  json::object call(std::string const& command, json::value const& args = json::object()) {
    return (*client)->call(command, args);
  }

  stdfs::path workspace() const { return home.path / "W"; }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(MemoryAutoUpdateApp, start_up_arms_one_hidden_task_that_a_restart_keeps) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  auto tasks = managed_tasks();
  ASSERT_EQ(tasks.size(), 1u) << read_text(home.data() / "tasks.jsonl");
  auto const id = std::string(tasks[0].at("id").as_string());
  auto const start_at = std::string(tasks[0].at("startAt").as_string());
  EXPECT_EQ(tasks[0].at("name"), "Memory Auto-Update");
  EXPECT_EQ(tasks[0].at("status"), "running");
  EXPECT_EQ(tasks[0].at("workspaceId"), "agent-m");
  EXPECT_EQ(tasks[0].at("intervalMinutes"), 30);
  EXPECT_TRUE(start_at.ends_with("+00:00")) << start_at;
  EXPECT_EQ(read_text(home.data() / "tasks" / id / "task.md"),
            "System-managed memory auto-update dispatcher. This Task is hidden from ordinary UI.");
  EXPECT_EQ(count_of(day_logs(home), std::string(armed) + id + " for agent agent-m workspace " +
                                         workspace().string()),
            1u)
      << day_logs(home);

  auto listed = call("cmd_get_cron_tasks");
  ASSERT_EQ(listed["ok"], true) << json::serialize(listed);
  EXPECT_EQ(json::serialize(listed["result"]).find(id), std::string::npos);

  auto status = call("cmd_all_agents_status");
  ASSERT_EQ(status["ok"], true) << json::serialize(status);
  EXPECT_EQ(json::serialize(status["result"]),
            R"({"agent-m":{"agentId":"agent-m","agentName":"Agent M","enabled":true}})");

  // The interface's request: only its workspace counts, the file's settings apply.
  auto configured = call("cmd_configure_memory_auto_update_task",
                         json::object{{"request",
                                       {{"agentId", "agent-m"},
                                        {"workspacePath", workspace().string() + "/"},
                                        {"memoryAutoUpdate", {{"enabled", false}}}}}});
  ASSERT_EQ(configured["ok"], true) << json::serialize(configured);
  EXPECT_EQ(json::serialize(configured["result"]), R"({"enabled":true,"taskId":")" + id + R"("})");
  EXPECT_EQ(managed_tasks().at(0).at("startAt").as_string(), start_at);

  stop();
  ASSERT_NO_FATAL_FAILURE(start(3));
  auto kept = managed_tasks();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("id").as_string(), id);
  EXPECT_EQ(kept[0].at("startAt").as_string(), start_at);
  EXPECT_EQ(kept[0].at("status"), "running");
  stop();
}

}  // namespace
}  // namespace quillop::integration
