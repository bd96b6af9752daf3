/*
 * Checks how the current branch is obtained by running `git` as a child process. Most cases swap
 * in a small shell script through PATH, so output, exit status and signals can be chosen freely;
 * one test uses the installed git on a real repository. The timeout test runs the call on a second
 * thread and moves a manual clock, so no real ten seconds pass. Whatever goes wrong, the answer is
 * an empty optional and not an error.
 */
#include "workspace_files/git_branch.hpp"

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace quillop::workspace_files::git_branch {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps the fake tool and the working folder apart under the scratch home, so the search path can
// be narrowed to `tools` alone.
class GitBranch : public process::testing::ProcessTest {
 protected:
  GitBranch() {
    fs::create_directories(tools());
    fs::create_directories(folder());
  }
  fs::path tools() const { return home() / "tools"; }
  fs::path folder() const { return home() / "work"; }

  // A `git` of our own on a search path that holds nothing else.
  void write_git(std::string const& body) {
    auto const path = tools() / "git";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
};

TEST_F(GitBranch, answers_the_trimmed_output_of_a_successful_run_and_nothing_otherwise) {
  process::testing::ScopedVariable path("PATH", tools().string());
  struct Case {
    std::string body;
    std::optional<std::string> branch;
  };
  // Output counts only when the exit status is 0: `main` followed by exit 128 gives nothing. Octal
  // 351 is the byte 0xE9, which is not valid UTF-8 by itself and comes back as the replacement
  // character U+FFFD.
  Case const cases[] = {
      {"printf 'main\\n'", "main"},
      {"printf '  feature/x \\r\\n'", "feature/x"},
      {"printf 'caf\\351\\n'", "caf\xef\xbf\xbd"},
      {"printf ' \\n'", std::nullopt},
      {"printf 'main\\n'; exit 128", std::nullopt},
      {"kill -9 $$", std::nullopt},
      // The arguments and the working folder reach the tool as they are.
      {"[ \"$*\" = 'rev-parse --abbrev-ref HEAD' ] && [ \"$PWD\" = '" + folder().string() +
           "' ] && echo checked",
       "checked"},
  };
  for (auto const& c : cases) {
    write_git(c.body);
    EXPECT_EQ(run_git_branch(folder(), Timings{}, clock_), c.branch) << c.body;
  }
  fs::remove(tools() / "git");
  EXPECT_EQ(run_git_branch(folder(), Timings{}, clock_), std::nullopt)
      << "no git on the search path";
  write_git("echo unreachable");
  EXPECT_EQ(run_git_branch(folder() / "missing", Timings{}, clock_), std::nullopt)
      << "a folder it cannot enter";
}

TEST_F(GitBranch, names_the_branch_of_a_real_repository) {
  auto const git = [&](std::string const& arguments) {
    return std::system(
        ("cd '" + folder().string() + "' && git " + arguments + " >/dev/null 2>&1").c_str());
  };
  if (git("--version") != 0) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(git("init -q -b trunk"), 0);
  // Without a commit HEAD points at an unborn branch and `rev-parse` fails. The identity is passed
  // inline because a commit needs one and the machine may have none configured.
  ASSERT_EQ(git("-c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m start"),
            0);
  EXPECT_EQ(run_git_branch(folder(), Timings{}, clock_), "trunk");
  fs::create_directories(folder() / "sub");
  EXPECT_EQ(run_git_branch(folder() / "sub", Timings{}, clock_), "trunk");
  fs::create_directories(home() / "plain");
  EXPECT_EQ(run_git_branch(home() / "plain", Timings{}, clock_), std::nullopt);
}

TEST_F(GitBranch, a_git_that_hangs_is_ended_at_the_bound_and_answers_nothing) {
  // The script needs `sleep` from the system folders; `tools` comes first so that the fake still
  // wins over an installed git.
  process::testing::ScopedVariable path("PATH", tools().string() + ":/usr/bin:/bin");
  auto const started = home() / "started";
  // `exec` lets sleep take over the shell's process, so the recorded pid is that of the process
  // which hangs.
  write_git("echo $$ > '" + started.string() + "'; exec sleep 600");
  Timings const timings{};
  auto running =
      std::async(std::launch::async, [&] { return run_git_branch(folder(), timings, clock_); });
  // The file exists before the pid is in it, hence the test for a size above zero.
  ASSERT_TRUE(process::testing::eventually(
      [&] { return fs::exists(started) && fs::file_size(started) > 0; }));
  pid_t pid = 0;
  std::ifstream(started) >> pid;
  ASSERT_GT(pid, 0);

  // Stops at 9,999 of 10,000 milliseconds; the single millisecond added later crosses the bound.
  clock_.advance(runtime::clock_span(timings.git_branch_timeout) - milliseconds(1));
  EXPECT_EQ(running.wait_for(milliseconds(0)), std::future_status::timeout)
      << "ended before its bound";
  clock_.advance(milliseconds(1));
  ASSERT_EQ(running.wait_for(process::testing::kPatience), std::future_status::ready);
  EXPECT_EQ(running.get(), std::nullopt);
  // Signal 0 delivers nothing and just tests whether the pid exists. An ended but unreaped child
  // would still be found, so ESRCH proves both.
  EXPECT_EQ(::kill(pid, 0), -1) << "the hanging git was ended and reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(timings.git_branch_timeout, seconds(10));
}

}  // namespace
}  // namespace quillop::workspace_files::git_branch
