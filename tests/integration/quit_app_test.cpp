// A quit while a long command runs: the staged application cancels the running copy at its
// next source, ends within its exit budget, removes `app.lock` only once nothing writes any
// more, and calls the exit clean only when nothing was cut off.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillop::integration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::vector<std::string> names_in(fs::path const& folder) {
  auto const entries = test_support::entries_of(folder);
  return {entries.begin(), entries.end()};
}

struct QuitOutcome {
  std::optional<int> status;
  // The workspace when `app.lock` was first seen gone, and once the process had ended.
  std::optional<std::vector<std::string>> at_lock_release;
  std::vector<std::string> at_end;
  std::optional<std::string> lock_after;
  std::string record;
  std::string output;
  std::string errors;
  json::object copy_answer;
};

// Starts a copy of one file onto itself 100,000 times (each copy takes the next free
// numbered name, so the request would run for many minutes), quits once the first copy is
// there and watches the lock and the workspace until the process has ended.
QuitOutcome quit_during_a_long_copy(std::vector<std::pair<std::string, std::string>> environment) {
  TemporaryHome home;
  test_support::ScratchDir scratch;
  fs::path const workspace = fs::canonical(scratch.path());
  test_support::write_file(workspace / "seed.txt", "s");
  QuitOutcome outcome;
  std::unique_ptr<AppProcess> app;
  LaunchOptions options;
  options.environment = std::move(environment);
  launch_app(home, app, options);
  if (::testing::Test::HasFatalFailure()) return outcome;
  auto copier = BridgeClient::connect(home.path);
  auto controller = BridgeClient::connect(home.path);
  EXPECT_TRUE(copier && controller);
  if (!copier || !controller) return outcome;

  json::array sources;
  sources.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) sources.emplace_back("seed.txt");
  json::object args{{"workspace", workspace.string()}, {"sourcePaths", std::move(sources)}, {"targetDir", ""}};
  auto copy = std::async(std::launch::async, [&copier, args = std::move(args)] {
    return copier->call("cmd_workspace_copy_internal", args);
  });
  EXPECT_TRUE(eventually([&] { return fs::exists(workspace / "seed_1.txt"); })) << "the copy never started";
  EXPECT_EQ(controller->call("__shell.quit")["ok"], true);

  auto const lock = home.data() / "app.lock";
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (!outcome.at_lock_release && !fs::exists(lock)) outcome.at_lock_release = names_in(workspace);
    if ((outcome.status = app->wait_for_exit(std::chrono::milliseconds(0)))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  outcome.at_end = names_in(workspace);
  if (fs::exists(lock)) outcome.lock_after = read_text(lock);
  outcome.record = read_text(home.data() / "last-exit.json");
  outcome.output = app->output();
  outcome.errors = app->errors();
  outcome.copy_answer = copy.get();
  return outcome;
}

TEST(Quit, a_quit_during_a_long_copy_cancels_it_and_ends_cleanly_after_the_last_write) {
  auto const outcome = quit_during_a_long_copy({});
  ASSERT_EQ(outcome.status, 0) << "the process did not end by itself\n" << outcome.errors;
  EXPECT_EQ(outcome.record, R"({"clean":true})") << outcome.errors;
  EXPECT_FALSE(outcome.lock_after.has_value());
  ASSERT_TRUE(outcome.at_lock_release.has_value());
  EXPECT_EQ(*outcome.at_lock_release, outcome.at_end) << "files were still written after app.lock was gone";
  EXPECT_LT(outcome.at_end.size(), 10'000u) << "the copy ran on to its end";
  // The copy, and the interface stand-in's start of the global sidecar when it still runs.
  EXPECT_NE(outcome.output.find("[App] Cancelling "), std::string::npos) << outcome.output;
  // The answer is sent when the bridge is still open as the body stops; it then lists the
  // sources it did not reach.
  if (outcome.copy_answer.contains("result")) {
    auto const& errors = outcome.copy_answer.at("result").at("errors").as_array();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "seed.txt: cancelled");
  }
}

// With the exit's budget scaled down to a millisecond the exit is nearly always cut off.
// Whichever way it ends, the records tell the truth: clean with the lock released and code
// 0, or unclean with the lock left naming the process, code 1 and the reason on stderr.
TEST(Quit, an_exit_that_outlasts_its_budget_ends_the_process_and_records_it_as_unclean) {
  auto const outcome = quit_during_a_long_copy({{"QUILLOP_EXIT_TIMING_SCALE", "0.0001"}});
  ASSERT_TRUE(outcome.status.has_value()) << "the process did not end by itself\n" << outcome.errors;
  RecordProperty("exit", outcome.record == R"({"clean":true})" ? "finished in time" : "cut off");
  if (outcome.record == R"({"clean":true})") {
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.lock_after.has_value());
    ASSERT_TRUE(outcome.at_lock_release.has_value());
    EXPECT_EQ(*outcome.at_lock_release, outcome.at_end);
    return;
  }
  EXPECT_EQ(outcome.record, R"({"clean":false})");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.lock_after.has_value()) << "a cut-off exit leaves the lock as a crash does";
  EXPECT_FALSE(outcome.at_lock_release.has_value());
  EXPECT_NE(outcome.errors.find("[App] The exit did not finish within 1 ms; ending the process"), std::string::npos)
      << outcome.errors;
}

}  // namespace
}  // namespace quillop::integration
