// The search engine in the staged application: created by the setup step over the data
// folder, its background task logged, and an application that runs on without it when the
// index folder cannot be made.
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
using namespace std::chrono_literals;

// Reads the day logs anew at each try and gives false when the text has not appeared by the time
// `eventually` gives up.
bool logged_within(TemporaryHome const& home, std::string_view text) {
  return eventually([&] { return day_logs(home).find(text) != std::string::npos; });
}

TEST(SearchApp, StartsTheEngineAndItsBackgroundTask) {
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app));
  ASSERT_TRUE(logged_within(home, "[search] No sessions.json found, skipping initial indexing")) << day_logs(home);
  // One snapshot for all three searches, so that the positions can be compared with each other.
  auto const logs = day_logs(home);
  auto const initialized = logs.find("[App] SearchEngine initialized");
  auto const started = logs.find("[search] Starting background session indexing...");
  auto const skipped = logs.find("[search] No sessions.json found, skipping initial indexing");
  ASSERT_NE(initialized, std::string::npos) << logs;
  ASSERT_NE(started, std::string::npos) << logs;
  // `skipped` needs no check of its own, because the wait above has already seen that line.
  // `started` was checked just before; npos is the largest value and would fail here with a less
  // clear message.
  EXPECT_LT(started, skipped);
  // A skipped pass must not report itself as complete.
  EXPECT_EQ(logs.find("Background indexing complete"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(home.data() / "search_index" / "sessions"));
  EXPECT_TRUE(std::filesystem::is_directory(home.data() / "search_index" / "workspaces"));
  // The whole file is compared, so a change of the schema version has to be made here as well.
  EXPECT_EQ(read_text(home.data() / "search_index" / "sessions" / ".schema_version"), "7");
}

TEST(SearchApp, RunsOnWithoutSearchWhenTheIndexFolderCannotBeMade) {
  TemporaryHome home;
  // A regular file now holds the name the engine needs for its folder, so creating the directory
  // fails.
  home.write(".quillop/search_index", "a file in the way");
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client));
  // The text stops at the colon, which leaves the reason and the path after it open.
  ASSERT_TRUE(logged_within(home, "[App] Failed to create SearchEngine: Failed to create search index dir: "))
      << day_logs(home);
  // These absences mean something only because the failure line has already been logged; checked
  // earlier, they would pass before the setup step had run.
  EXPECT_EQ(day_logs(home).find("[App] SearchEngine initialized"), std::string::npos);
  EXPECT_EQ(day_logs(home).find("[search] Starting background session indexing"), std::string::npos);
  // The rest of the application answers.
  auto platform = (*client)->call("cmd_get_platform");
  EXPECT_EQ(platform["ok"], true) << json::serialize(platform);
}

}  // namespace
}  // namespace quillop::integration
