// The staged application's workspace watch and opening commands through `quillop-ipc`: two
// starts of one folder share a key and a thread, a burst of writes gives change events
// carrying the root, the last stop ends the thread and the events (production timings,
// unscaled); and an opener standing in for the desktop's on PATH receives the checked path as
// one argument.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "support/scoped_variable.hpp"
#include "workspace_files/watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace quillop::integration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class WorkspaceWatchApp : public ::testing::Test {
 protected:
  WorkspaceWatchApp() {
    fs::create_directories(project() / ".git");
    fs::create_directories(witness());
  }

  fs::path project() const { return fs::canonical(home.path) / "project"; }
  fs::path witness() const { return fs::canonical(home.path) / "witness"; }

  // What a command printed: its result, or "error: " and its error.
  std::string answer(std::string const& command, json::value const& args) {
    auto const run = run_ipc_tool(home.path, command, json::serialize(args));
    if (run.exit_code == 0) return run.out;
    if (run.exit_code == 1) return "error: " + run.err;
    return "exit " + std::to_string(run.exit_code) + ": " + run.err;
  }

  json::object start_watch(std::string const& workspace) {
    auto const printed = answer("cmd_workspace_watch_start", json::object{{"workspace", workspace}});
    boost::system::error_code ec;
    auto value = json::parse(printed, ec);
    EXPECT_TRUE(!ec && value.is_object()) << printed;
    return !ec && value.is_object() ? value.as_object() : json::object();
  }

  // The application's threads whose names begin with "ws-watcher:".
  std::vector<std::string> watcher_threads() const {
    std::vector<std::string> names;
    std::error_code error;
    for (auto const& task : fs::directory_iterator(fs::path("/proc") / std::to_string(app->pid()) / "task", error)) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      if (name.starts_with("ws-watcher:")) names.push_back(name);
    }
    return names;
  }

  // Starts the event tap and waits until it hears the application: a start-up stage report
  // is logged, and every log line is also an event.
  void tap_events() {
    ASSERT_TRUE(tap.start());
    ASSERT_TRUE(eventually(
        [&] {
          (void)answer("cmd_record_renderer_boot_event",
                       json::object{{"stage", "native-init-script"}, {"windowLabel", "main"}});
          for (auto const& payload : tap.payloads("log:vesk"))
            if (payload.find("[boot] stage=native-init-script") != std::string::npos) return true;
          return false;
        }));
  }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  IpcEventTap tap{home.path};
};

TEST_F(WorkspaceWatchApp, TwoStartsShareOneWatchABurstGivesEventsOfTheRootAndTheLastStopEndsIt) {
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app));
  ASSERT_NO_FATAL_FAILURE(tap_events());

  std::string const root = project().string();
  std::string const key = workspace_files::watcher::event_key_for_workspace(root);
  std::string const event = "workspace:files-changed:" + key;
  std::string const thread = "ws-watcher:" + key.substr(0, 4);
  EXPECT_EQ(answer("cmd_workspace_watch_start", json::object{{"workspace", root}}),
            R"({"token":"0000000000000000","eventKey":")" + key + "\"}\n");
  EXPECT_EQ(start_watch(root + "/"), (json::object{{"token", "0000000000000001"}, {"eventKey", key}}));
  EXPECT_EQ(watcher_threads(), std::vector<std::string>{thread});

  // A second folder, watched alongside: its event after a write shows that a whole debounce
  // has passed since then, longer than the tick that may separate a burst's two batches.
  auto const witnessed = start_watch(witness().string());
  EXPECT_EQ(witnessed.at("token"), "0000000000000002");
  std::string const witness_event = "workspace:files-changed:" + std::string(witnessed.at("eventKey").as_string());
  int witness_writes = 0;
  auto witness_sees_a_write = [&] {
    std::size_t const seen = tap.payloads(witness_event).size();
    std::ofstream(witness() / ("seen-" + std::to_string(++witness_writes))) << "seen";
    return eventually([&] { return tap.payloads(witness_event).size() > seen; });
  };

  // 1,000 writes into 100 new files. How many events a burst gives depends on how long it
  // took against the tick, which a busy machine decides: the unit tests of the watcher count
  // them on a manual clock; here each event must carry the root.
  std::vector<int> files;
  for (int i = 0; i < 100; ++i) {
    files.push_back(::open((project() / ("file-" + std::to_string(i) + ".txt")).c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_GE(files.back(), 0);
  }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(::write(files[static_cast<std::size_t>(i % 100)], "x", 1), 1);
  for (int fd : files) ::close(fd);
  ASSERT_TRUE(eventually([&] { return !tap.payloads(event).empty(); }));
  ASSERT_TRUE(witness_sees_a_write());
  auto const payloads = tap.payloads(event);
  EXPECT_GE(payloads.size(), 1u);
  for (auto const& payload : payloads) EXPECT_EQ(payload, json::serialize(json::value(root)));

  EXPECT_EQ(answer("cmd_workspace_watch_stop", json::object{{"token", "0000000000000000"}}), "null\n");
  EXPECT_EQ(std::ranges::count(watcher_threads(), thread), 1);
  EXPECT_EQ(answer("cmd_workspace_watch_stop", json::object{{"token", "+1"}}), "null\n");
  EXPECT_EQ(std::ranges::count(watcher_threads(), thread), 0);
  EXPECT_TRUE(eventually([&] {
    return day_logs(home).find("[workspace_files::watcher] stopped (event_key=" + key + ", token=+1)") !=
           std::string::npos;
  }));

  std::size_t const before = tap.payloads(event).size();
  std::ofstream(project() / "after-stop.txt") << "late";
  ASSERT_TRUE(witness_sees_a_write());
  EXPECT_EQ(tap.payloads(event).size(), before);

  EXPECT_EQ(answer("cmd_workspace_watch_stop", json::object{{"token", "2"}}), "null\n");
  EXPECT_TRUE(watcher_threads().empty());
}

TEST_F(WorkspaceWatchApp, TheOpenerOnPathGetsTheCanonicalTargetAsOneArgument) {
  fs::create_directories(project() / "src");
  std::ofstream(project() / "src" / "my file.c") << "int main;";
  fs::path const bin = home.path / "bin";
  fs::path const record = home.path / "opened";
  home.write("bin/xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$@\"; } > '" + record.string() +
                                 ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  char const* path = std::getenv("PATH");
  test_support::ScopedVariable on_path("PATH", bin.string() + ":" + (path ? path : ""));
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app));

  auto opened = [&] {
    std::string text;
    if (eventually([&] { return fs::exists(record); })) text = read_text(record);
    fs::remove(record);
    return text;
  };
  std::string const root = project().string();
  EXPECT_EQ(answer("cmd_workspace_open_with_default", json::object{{"workspace", root}, {"path", " src/my file.c "}}),
            "{\"success\":true}\n");
  EXPECT_EQ(opened(), "1\n" + root + "/src/my file.c\n");
  EXPECT_EQ(answer("cmd_workspace_open_in_finder", json::object{{"workspace", root}, {"path", "src/my file.c"}}),
            "{\"success\":true}\n");
  EXPECT_EQ(opened(), "1\n" + root + "/src\n");

  EXPECT_EQ(answer("cmd_workspace_open_with_default", json::object{{"workspace", root}, {"path", "../x"}}),
            "error: Path escapes workspace root\n");
  EXPECT_EQ(answer("cmd_open_path_external", json::object{{"fullPath", "src/my file.c"}}),
            "error: Path must be absolute\n");
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace quillop::integration
