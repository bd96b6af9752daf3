// The staged application over a prepared "thoughts" folder: what `quillop-ipc cmd_thought_list`
// prints for each filter, and the lines the load leaves in the day log.
#include "integration/app_process.hpp"
#include "support/thought_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillop::integration {
namespace {

using namespace std::chrono_literals;

struct IpcRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `quillop-ipc command args` with HOME set to `home`, its output read from files; a run that
// does not end within 20 s is killed so that a hang fails the test.
IpcRun run_quillop_ipc(std::filesystem::path const& home, std::string const& command,
                       std::string const& args) {
  std::string program = (std::filesystem::path(QUILLOP_APP_DIR) / "bin" / "quillop-ipc").string();
  std::vector<std::string> arguments{program, command, args};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string home_entry = "HOME=" + home.string();
  std::vector<char*> envp{home_entry.data(), nullptr};
  auto const out_file = home / "ipc.out";
  auto const err_file = home / "ipc.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int const error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  IpcRun run;
  if (error != 0) return run;
  auto const deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "quillop-ipc " << command << " did not end";
      return run;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_text(out_file);
  run.err = read_text(err_file);
  return run;
}

TEST(ThoughtApp, lists_the_loaded_thoughts_through_the_bridge) {
  TemporaryHome home;
  auto const fixture = test_support::write_thought_fixture(home.data() / "thoughts");
  LaunchOptions options;
  options.home = home.path;
  auto app = AppProcess::start(std::move(options));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->wait_for_bridge()) << app->errors();

  struct Case {
    std::string args;
    std::string printed;
  };
  std::vector<Case> const cases = {
      {"{}", fixture.active_json},
      {R"({"filter":{"tag":"WORK"}})", fixture.work_json},
      {R"({"filter":{"limit":0}})", "[]"},
      {R"({"filter":{"archived":"all"}})", fixture.all_json},
  };
  for (auto const& item : cases) {
    auto const run = run_quillop_ipc(home.path, "cmd_thought_list", item.args);
    EXPECT_EQ(run.status, 0) << item.args << ": " << run.err;
    EXPECT_EQ(run.out, item.printed + "\n") << item.args;
  }
  auto const refused =
      run_quillop_ipc(home.path, "cmd_thought_list", R"({"filter":{"archived":"old"}})");
  EXPECT_EQ(refused.status, 1);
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
