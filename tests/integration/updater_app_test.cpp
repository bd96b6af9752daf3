// The updater in the staged application: a check over the bridge installs the announced
// package in place of the tree the app runs from, a restart runs the new executable in the
// same process, and a download cut off by a kill leaves the old tree whole.
#include "integration/app_process.hpp"
#include "support/scratch.hpp"
#include "support/update_package.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillop::integration {
namespace {

namespace json = boost::json;

std::string exe_of(pid_t pid) {
  char target[4096];
  ssize_t length = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

class UpdaterApp : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = app_tree_with_resources(home_.path, std::filesystem::path(QUILLOP_APP_DIR) / "Resources");
    before_ = test_support::describe_tree(root_ / "bin");
    auto entries = test_support::good_tree("new");
    entries[1].content = test_support::read_file(QUILLOP_UPDATE_PROBE);  // bin/quillop
    test_support::write_package(home_.path / "package.tar.gz", entries);
    server_.script(fmt::format(R"({{"package":{},"version":"99.0.0"{}}})",
                               json::serialize(json::value((home_.path / "package.tar.gz").string())), extra_));
  }
  LaunchOptions options(std::string scale = "1") {
    LaunchOptions launch;
    launch.executable = root_ / "bin" / "quillop";
    launch.environment = {{"QUILLOP_UPDATE_ENDPOINT", server_.endpoint()},
                          {"QUILLOP_UPDATE_PUBLIC_KEY", server_.public_key()},
                          {"QUILLOP_UPDATER_TIMING_SCALE", scale}};
    return launch;
  }

  TemporaryHome home_;
  std::filesystem::path root_;
  std::string before_;
  std::string extra_;
  test_support::FakeUpdateServer server_{home_.path / "server"};
};

TEST_F(UpdaterApp, a_check_installs_the_package_and_a_restart_runs_the_new_executable_in_the_same_process) {
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  launch_app(home_, app, client, options());
  auto& bridge = **client;
  EXPECT_EQ(bridge.call("check_pending_update")["result"], json::value(nullptr));
  EXPECT_EQ(bridge.call("install_pending_update")["error"], "install_pending_update is only supported on Windows");

  auto answer = bridge.call("check_and_download_update");
  ASSERT_EQ(answer["result"], json::value(true)) << json::serialize(answer);
  auto ready = bridge.wait_for_event("updater:ready-to-restart");
  ASSERT_TRUE(ready);
  EXPECT_EQ(json::serialize((*ready)["payload"]), R"({"version":"99.0.0"})");
  EXPECT_EQ(test_support::read_file(root_ / "Resources" / "marker"), "new");
  EXPECT_EQ(bridge.call("check_pending_update")["result"], json::value(nullptr));

  pid_t const pid = app->pid();
  auto const installed = std::filesystem::canonical(root_ / "bin" / "quillop").string();
  bridge.call("restart_app");
  // The same process runs the installed file once the exit has finished; the bound only
  // keeps a broken restart from hanging the suite.
  for (int i = 0; i < 30000 && exe_of(pid) != installed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(exe_of(pid), installed);
  EXPECT_EQ(::kill(pid, 0), 0);
  auto logs = day_logs(home_);
  EXPECT_NE(logs.find("[Updater] Restarting application to apply update..."), std::string::npos);
  EXPECT_NE(logs.find("[App] Background update task spawned successfully"), std::string::npos);
}

TEST_F(UpdaterApp, a_download_cut_off_by_a_kill_leaves_the_old_tree_and_the_next_start_clears_its_leftover) {
  server_.script(fmt::format(R"({{"package":{},"version":"99.0.0","chunkBytes":1024,"chunkDelayMs":50}})",
                             json::serialize(json::value((home_.path / "package.tar.gz").string()))));
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  launch_app(home_, app, client, options());
  std::thread caller([&] {
    auto second = BridgeClient::connect(home_.path);
    if (second) second->call("check_and_download_update");
  });
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (auto const& name : test_support::entries_of(home_.path))
      if (name.starts_with("app.")) names.push_back(name);
    return names;
  };
  ASSERT_TRUE((*client)->wait_for_event("updater:download-started", std::chrono::seconds(60)));
  // The announcement comes before the package's file is made; the kill waits for the file,
  // so that it cuts a download under way.
  for (int i = 0; i < 30000 && leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(app->pid(), SIGKILL);
  app->wait_for_exit();
  caller.join();
  EXPECT_EQ(test_support::describe_tree(root_ / "bin"), before_);
  ASSERT_EQ(leftovers().size(), 1u);
  EXPECT_TRUE(leftovers()[0].starts_with("app.download-"));

  // The next start's check clears it (its delay scaled down to a moment).
  app.reset();
  std::filesystem::remove(home_.data() / "app.lock");
  server_.script(R"({"feed":"none"})");
  std::optional<std::optional<BridgeClient>> again;
  launch_app(home_, app, again, options("0.0001"));
  for (int i = 0; i < 30000 && !leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(test_support::describe_tree(root_ / "bin"), before_);
}

}  // namespace
}  // namespace quillop::integration
