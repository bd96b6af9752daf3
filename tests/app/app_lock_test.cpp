/*
 * Exercises the lock file that records which process owns a data folder, together with the exit
 * record kept beside it. Each test works in its own temporary folder, writes app.lock or
 * last-exit.json by hand, makes one or more calls and then compares the result and the file left
 * on disk. Real child processes stand in for an earlier run, while a callback decides whether a
 * pid counts as an instance, so the outcome does not depend on what else runs on the machine.
 */
#include "app/app_lock.hpp"

#include "app/temporary_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillop::app::app_lock {
namespace {

using testing::TemporaryFolder;
using testing::read_file;

// Blanks around the number and one leading plus are accepted, but a blank inside it is not.
// 4294967295 is the largest 32-bit value and parses; 4294967296 is one past it and gives no pid
// instead of wrapping to 0.
TEST(AppDirs, reads_a_lock_pid_tolerantly) {
  struct Case {
    char const* text;
    std::optional<std::uint32_t> pid;
  };
  for (auto const& c : std::vector<Case>{
           {"1234", 1234},
           {"1234\n", 1234},
           {"  +1234 ", 1234},
           {"4294967295", 4294967295u},
           {"4294967296", std::nullopt},
           {"abc", std::nullopt},
           {"-5", std::nullopt},
           {"+", std::nullopt},
           {"", std::nullopt},
           {"12 34", std::nullopt},
       })
    EXPECT_EQ(parse_lock_pid(c.text), c.pid) << c.text;
}

// A child process that lives until the test ends it.
struct Sleeper {
  Sleeper() {
    char const* argv[] = {"sleep", "30", nullptr};
    posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), nullptr);
  }
  ~Sleeper() {
    // Only a child that is still ours: kill(-1) would signal every process.
    if (pid > 0) ::kill(pid, SIGKILL);
    reap();
  }
  // Blocks until the child has ended, then sets pid to -1, so that the destructor neither signals
  // nor waits for a pid that the system may have given to another process. A second call returns
  // status 0.
  int reap() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) pid = -1;
    return status;
  }
  pid_t pid = -1;
};

TEST(AppDirs, names_the_prior_run_and_writes_its_own_pid) {
  // With a callback that accepts no pid, even a live process counts as a leftover of a crash, so
  // the outcome depends only on whether a lock file exists.
  auto never = [](std::uint32_t) { return false; };
  auto self = std::to_string(::getpid());
  Sleeper alive;
  ASSERT_GT(alive.pid, 0);
  struct Case {
    char const* name;
    std::optional<std::string> lock;
    LockAcquireResult outcome;
  };
  std::vector<Case> cases = {
      {"no lock file", std::nullopt, LockAcquireResult::FreshLaunch},
      {"a dead pid", "999999999", LockAcquireResult::CrashRecovery},
      {"this process", self, LockAcquireResult::CrashRecovery},
      {"a live process of another program", std::to_string(alive.pid), LockAcquireResult::CrashRecovery},
      {"no pid at all", "abc", LockAcquireResult::CrashRecovery},
  };
  for (auto const& c : cases) {
    TemporaryFolder folder;
    if (c.lock) folder.write("app.lock", *c.lock);
    EXPECT_EQ(acquire_lock_in(folder.path, never, std::chrono::milliseconds(0)), c.outcome) << c.name;
    // The file must hold exactly the bare pid, without a newline, whatever it held before.
    EXPECT_EQ(read_file(folder.path / "app.lock"), self) << c.name;
  }
  EXPECT_EQ(::kill(alive.pid, 0), 0);
}

TEST(AppDirs, kills_a_live_earlier_instance_but_never_a_process_group) {
  TemporaryFolder folder;
  Sleeper earlier;
  ASSERT_GT(earlier.pid, 0);
  auto earlier_pid = static_cast<std::uint32_t>(earlier.pid);
  folder.write("app.lock", std::to_string(earlier.pid));
  std::vector<std::uint32_t> probed;
  auto is_instance = [&](std::uint32_t pid) {
    probed.push_back(pid);
    return true;
  };
  EXPECT_EQ(acquire_lock_in(folder.path, is_instance, std::chrono::milliseconds(0)), LockAcquireResult::ReplacedRunning);
  // The child has to be reaped here to learn how it ended: a SIGKILL shows in the status, whereas
  // a sleep that ran out would report a normal exit.
  int status = earlier.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // 0 and ids above the signed range would signal this process's group or every process.
  for (char const* text : {"0", "4294967295", "2147483648"}) {
    folder.write("app.lock", text);
    EXPECT_EQ(acquire_lock_in(folder.path, is_instance, std::chrono::milliseconds(0)), LockAcquireResult::CrashRecovery) << text;
  }
  // The callback was asked once, about the real child. The three special values are turned down
  // before it is consulted, although it would have said yes to them. As a signed 32-bit pid,
  // 4294967295 would become -1.
  EXPECT_EQ(probed, (std::vector<std::uint32_t>{earlier_pid}));
}

TEST(AppDirs, the_instance_probe_refuses_programs_of_other_names_and_other_homes) {
  TemporaryFolder folder;
  auto probe = instance_probe_for(folder.path / ".quillop");
  EXPECT_FALSE(probe(static_cast<std::uint32_t>(::getpid())));  // the test program is not named after the product
  // Linux hands out no pid this high, so the probe meets a process that does not exist and must
  // answer false.
  EXPECT_FALSE(probe(999999999));
}

TEST(AppDirs, releases_only_its_own_lock) {
  TemporaryFolder folder;
  // The newline makes the content differ from the bare pid that acquiring writes, so ownership has
  // to be judged by the parsed number.
  folder.write("app.lock", std::to_string(::getpid()) + "\n");
  release_lock_in(folder.path);
  EXPECT_FALSE(std::filesystem::exists(folder.path / "app.lock"));
  folder.write("app.lock", "1");
  release_lock_in(folder.path);
  EXPECT_EQ(read_file(folder.path / "app.lock"), "1");
  release_lock_in(folder.path / "missing");
}

TEST(AppDirs, records_a_clean_exit_and_removes_it_on_a_restart) {
  TemporaryFolder folder;
  // These 26 characters are longer than the 14 of the new record, so a write that did not truncate
  // would leave a tail behind.
  folder.write("last-exit.json", "old content that is longer");
  record_clean_exit_in(folder.path, ExitKind::normal);
  EXPECT_EQ(read_file(folder.path / "last-exit.json"), R"({"clean":true})");
  record_clean_exit_in(folder.path, ExitKind::cut_off);
  EXPECT_EQ(read_file(folder.path / "last-exit.json"), R"({"clean":false})") << "a cut-off exit replaces a clean record";
  record_clean_exit_in(folder.path, ExitKind::normal);
  EXPECT_EQ(read_file(folder.path / "last-exit.json"), R"({"clean":true})");
  record_clean_exit_in(folder.path, ExitKind::restart);
  EXPECT_FALSE(std::filesystem::exists(folder.path / "last-exit.json"));
  // The record is already gone, so a second restart must accept that there is nothing to remove.
  // The next call must likewise cope with a missing folder, and must not create it.
  record_clean_exit_in(folder.path, ExitKind::restart);
  record_clean_exit_in(folder.path / "missing", ExitKind::normal);
  EXPECT_FALSE(std::filesystem::exists(folder.path / "missing"));
}

}  // namespace
}  // namespace quillop::app::app_lock
