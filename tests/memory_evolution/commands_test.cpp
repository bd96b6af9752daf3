// `cmd_configure_memory_evolution_tasks` through the command table: the reader's refusals, and
// the schedule a request's update window and heartbeat give both jobs on a manual clock.

#include "memory_evolution/commands.hpp"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "memory_evolution/configure.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"
#include "task_scheduler/control_fixture.hpp"

namespace quillop::memory_evolution {
namespace {

using task_scheduler::control_testing::ControlFixture;

// Monday 2025-03-03 12:00 in Shanghai.
constexpr std::chrono::milliseconds kMondayNoonShanghai{1'740'974'400'000};

// Runs the command against a store and scheduler from the control fixture, with a scratch folder
// as the workspace, so that the enable path finds a real directory.
class ConfigureCommandTest : public ::testing::Test, protected ControlFixture {
 protected:
  // The clock is set before the store and scheduler open, so that they start at the chosen Monday.
  // Both are then handed to the app, since the command receives nothing but its payload and must
  // find them there.
  ConfigureCommandTest() {
    clock().set_system_now(kMondayNoonShanghai);
    open({});
    app().manage(store_ptr());
    app().manage(scheduler_ptr());
  }

  // Nests the body under "request", the argument name the command reads. The command table is
  // static, so it is built on the first call and shared by the later ones.
  framework::CommandResult call(boost::json::object request) {
    static auto const table = commands();
    boost::json::object args;
    args["request"] = std::move(request);
    return harness().call(table, "cmd_configure_memory_evolution_tasks",
                          framework::Payload(boost::json::value(std::move(args))));
  }
  // The extra text is spliced in just before the closing brace, so it must be empty or begin with
  // a comma to keep the JSON valid.
  boost::json::object request(std::string extra = {}) {
    auto text = R"({"agentId":"agent-1","workspaceId":"ws-1","workspacePath":")" +
                workspace_.path().string() + R"(","enabled":true)" + extra + "}";
    return boost::json::parse(text).as_object();
  }

  test_support::ScratchDir workspace_;
};

TEST_F(ConfigureCommandTest, a_request_the_reader_refuses_changes_nothing) {
  // The body is rebuilt in each round, so exactly one required key is missing, and the error has
  // to name that key.
  for (auto const* key : {"agentId", "workspaceId", "workspacePath", "enabled"}) {
    SCOPED_TRACE(key);
    auto body = request();
    body.erase(key);
    auto result = call(std::move(body));
    ASSERT_FALSE(result);
    EXPECT_NE(test_support::error_text(result).find(key), std::string::npos)
        << test_support::error_text(result);
  }
  // Here the key is present but has the wrong type: a string is refused and not read as true.
  auto wrong = request();
  wrong["enabled"] = "yes";
  EXPECT_FALSE(call(std::move(wrong)));
  // Deleted and managed tasks are included, so the empty list also rules out a task that was
  // created and then removed again.
  EXPECT_TRUE(run(store().list({.workspace_id = std::nullopt,
                                 .status = std::nullopt,
                                 .tag = std::nullopt,
                                 .include_deleted = true,
                                 .include_managed = true}))
                  .empty());
}

TEST_F(ConfigureCommandTest, the_window_and_first_starts_follow_the_settings_and_the_heartbeat) {
  struct Case {
    char const* name;
    std::string extra;
    task_center::RecurringWindow window;
    std::string gardener_start;
    std::string molt_start;
  };
  // Both cases run in one fixture, so the second request meets the tasks that the first one made
  // and has to move their window and start. Monday 12:00 in Shanghai is 05:00 in Berlin. Three
  // days later it is Thursday 05:00, where the 02:00 to 05:00 window has just closed, so the
  // gardener starts on Friday at 02:00, 01:00Z. The molt's fourteen days lead in the same way from
  // 17 March to 18 March.
  for (auto const& c : std::vector<Case>{
           {"defaults: Thursday 21:00 in Shanghai", "",
            {"Asia/Shanghai", "21:00", "09:00"},
            "2025-03-06T13:00:00+00:00",
            "2025-03-17T13:00:00+00:00"},
           {"the heartbeat's zone when the settings name none",
            R"(,"memoryAutoUpdate":{"updateWindowStart":"02:00","updateWindowEnd":"05:00"},)"
            R"("heartbeat":{"activeHours":{"start":"09:00","end":"21:00","timezone":"Europe/Berlin"}})",
            {"Europe/Berlin", "02:00", "05:00"},
            "2025-03-07T01:00:00+00:00",
            "2025-03-18T01:00:00+00:00"}}) {
    SCOPED_TRACE(c.name);
    auto result = call(request(c.extra));
    ASSERT_TRUE(result) << test_support::error_text(result);
    auto const& answer = result->as_object();
    EXPECT_EQ(answer.at("enabled"), true);
    // The ids in the answer are used to read the stored tasks, so the checks below concern what
    // was saved and not what the command reported.
    auto gardener = run(store().get(std::string(answer.at("gardenerTaskId").as_string())));
    auto molt = run(store().get(std::string(answer.at("moltTaskId").as_string())));
    ASSERT_TRUE(gardener && molt);
    EXPECT_EQ(gardener->recurring_window, std::optional(c.window));
    EXPECT_EQ(molt->recurring_window, std::optional(c.window));
    EXPECT_EQ(gardener->start_at, std::optional(c.gardener_start));
    EXPECT_EQ(molt->start_at, std::optional(c.molt_start));
    EXPECT_EQ(gardener->status, task_center::TaskStatus::running);
  }
}

}  // namespace
}  // namespace quillop::memory_evolution
