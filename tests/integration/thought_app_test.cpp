// The staged application over a prepared "thoughts" folder: what `quillop-ipc cmd_thought_list`
// prints for each filter, and the lines the load leaves in the day log.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "support/thought_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillop::integration {
namespace {

using namespace std::chrono_literals;

// Writes the thoughts folder before the application starts, because the load at start is what both
// the listings and the log lines reflect. Each filter then runs the command-line tool as a
// separate process against the same instance, and the fixture supplies the expected text. A
// refused filter must exit with 1 and print only to its error stream. The stop comes last, since
// the tool needs the running application.
TEST(ThoughtApp, lists_the_loaded_thoughts_through_the_bridge) {
  TemporaryHome home;
  auto const fixture = test_support::write_thought_fixture(home.data() / "thoughts");
  std::unique_ptr<AppProcess> app;
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app));

  struct Case {
    std::string args;
    std::string printed;
  };
  // A limit of 0 is expected to give an empty array, not an unlimited list. Omitting the filter
  // gives the active thoughts only, so "all" has to be asked for.
  std::vector<Case> const cases = {
      {"{}", fixture.active_json},
      {R"({"filter":{"tag":"WORK"}})", fixture.work_json},
      {R"({"filter":{"limit":0}})", "[]"},
      {R"({"filter":{"archived":"all"}})", fixture.all_json},
  };
  for (auto const& item : cases) {
    auto const run = run_ipc_tool(home.path, "cmd_thought_list", item.args);
    EXPECT_EQ(run.exit_code, 0) << item.args << ": " << run.err;
    EXPECT_EQ(run.out, item.printed + "\n") << item.args;
  }
  auto const refused =
      run_ipc_tool(home.path, "cmd_thought_list", R"({"filter":{"archived":"old"}})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "invalid args `filter` for command `cmd_thought_list`: unknown variant `old`, expected "
            "one of `active`, "
            "`archived`, `all`\n");

  auto const logs = day_logs(home);
  EXPECT_NE(logs.find("[thought] skipped malformed file " + fixture.malformed.string() +
                      ": missing createdAt"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[thought] loaded 3 thought(s) from disk"), std::string::npos);
  EXPECT_EQ(app->stop(), 0);
}

}  // namespace
}  // namespace quillop::integration
