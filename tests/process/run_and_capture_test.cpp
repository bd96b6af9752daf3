#include "process/run_and_capture.hpp"

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <sstream>

namespace quillop::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RunAndCapture : public testing::ProcessTest {
 protected:
  std::expected<CapturedRun, std::error_code> shell(std::string const& script, std::chrono::nanoseconds deadline = seconds(30),
                                                    std::size_t max_bytes = 1024 * 1024) {
    return run_and_capture({"/bin/sh", "-c", script}, deadline, max_bytes, kDefaultCapturePoll, timings_, clock_);
  }
};

TEST_F(RunAndCapture, passes_the_exit_status_and_the_output_through) {
  struct Case {
    char const* script;
    ExitStatus status;
    std::string output;
  };
  Case const cases[] = {
      {"printf 'codex 1.2.3\\n'", {ExitStatus::Kind::exited, 0}, "codex 1.2.3\n"},
      {"exit 0", {ExitStatus::Kind::exited, 0}, ""},
      {"printf partial; exit 3", {ExitStatus::Kind::exited, 3}, "partial"},
      {"echo to-error >&2; exit 1", {ExitStatus::Kind::exited, 1}, ""},
      {"printf before; kill -9 $$", {ExitStatus::Kind::signaled, SIGKILL}, "before"},
      {"read line; echo \"[$line]\"", {ExitStatus::Kind::exited, 0}, "[]\n"},
  };
  for (auto const& c : cases) {
    auto const run = shell(c.script);
    ASSERT_TRUE(run) << c.script << ": " << run.error().message();
    EXPECT_FALSE(run->timed_out) << c.script;
    EXPECT_EQ(run->status, c.status) << c.script;
    EXPECT_EQ(run->output, c.output) << c.script;
  }
}

TEST_F(RunAndCapture, cuts_the_output_after_max_bytes_and_keeps_reading_so_the_child_finishes) {
  struct Case {
    std::size_t produced;
    std::size_t max_bytes;
  };
  // More than a pipe holds, so a child whose output were not read on would stall.
  Case const cases[] = {{300000, 1000}, {300000, 0}, {300000, 4096}, {300000, 299999}, {300000, 300000},
                        {5000, 10000}, {4097, 4096}};
  for (auto const& c : cases) {
    auto const run = shell("head -c " + std::to_string(c.produced) + " /dev/zero | tr '\\0' x", seconds(30), c.max_bytes);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_FALSE(run->timed_out) << c.produced << "/" << c.max_bytes;
    EXPECT_EQ(run->status, (ExitStatus{ExitStatus::Kind::exited, 0})) << c.produced << "/" << c.max_bytes;
    EXPECT_EQ(run->output, std::string(std::min(c.produced, c.max_bytes), 'x')) << c.produced << "/" << c.max_bytes;
  }
}

TEST_F(RunAndCapture, a_child_that_outlives_its_deadline_is_ended_with_its_group_and_reaped) {
  testing::become_child_subreaper();
  auto const started_file = home() / "started";
  auto running = std::async(std::launch::async, [&] {
    return shell("echo $$; sleep 30 & echo $!; : > '" + started_file.string() + "'; wait", milliseconds(300));
  });
  // The deadline was taken before the spawn, so once the child runs, moving the clock past it
  // ends the run; the child itself would take 30 s.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started_file); }));
  clock_.advance(milliseconds(299));
  EXPECT_EQ(running.wait_for(milliseconds(0)), std::future_status::timeout) << "ended before its deadline";
  clock_.advance(milliseconds(1));
  ASSERT_EQ(running.wait_for(testing::kPatience), std::future_status::ready);
  auto const run = running.get();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status, std::nullopt);

  std::istringstream pids(run->output);
  pid_t leader = 0;
  pid_t member = 0;
  ASSERT_TRUE(pids >> leader >> member) << "what it wrote before the deadline is kept: " << run->output;
  // The leader is reaped before the call returns: its id is gone, not a zombie.
  EXPECT_EQ(::kill(leader, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The member was killed with the group; as the subreaper this test collects it.
  auto const status = testing::reap_within(member, milliseconds(5000));
  ASSERT_TRUE(status.has_value()) << "the group member is still running";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(RunAndCapture, an_empty_base_environment_gives_the_child_only_the_changes_and_the_marker) {
  ::setenv("QUILLOP_TEST_OWN_SECRET", "kept-from-children", 1);
  struct Case {
    char const* name;
    BaseEnvironment base;
    bool sees_own_variable;
  };
  Case const cases[] = {{"inherited", BaseEnvironment::inherited, true}, {"empty", BaseEnvironment::empty, false}};
  for (auto const& c : cases) {
    auto const run = run_and_capture({"/usr/bin/env"}, seconds(30), 1024 * 1024, kDefaultCapturePoll, timings_, clock_,
                                     {"HANDED=over", "QUILLOP_TEST_OWN_SECRET"}, std::nullopt, std::nullopt, c.base);
    ASSERT_TRUE(run) << c.name << ": " << run.error().message();
    std::istringstream lines(run->output);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find('=')));
    EXPECT_NE(std::find(names.begin(), names.end(), "HANDED"), names.end()) << c.name;
    EXPECT_NE(std::find(names.begin(), names.end(), "QUILLOP_INSTANCE_DATA_DIR"), names.end()) << c.name;
    // A removal of a name the base lacks changes nothing either way.
    EXPECT_EQ(std::find(names.begin(), names.end(), "QUILLOP_TEST_OWN_SECRET"), names.end()) << c.name;
    EXPECT_EQ(std::find(names.begin(), names.end(), "HOME") != names.end(), c.sees_own_variable) << c.name;
    if (c.base == BaseEnvironment::empty) {
      EXPECT_EQ(names.size(), 2u) << run->output;
    }
  }
  ::unsetenv("QUILLOP_TEST_OWN_SECRET");
}

TEST_F(RunAndCapture, an_escaped_process_holding_the_output_pipe_never_delays_the_answer) {
  // A process that left the group keeps the write end of the pipe open after the group is
  // gone: the run answers from the leader (its exit or the deadline), never from the pipe's end.
  struct Case {
    char const* name;
    char const* leader_after;
    bool times_out;
  };
  Case const cases[] = {{"leader exits", "exit 4", false}, {"leader outlives the deadline", "sleep 30", true}};
  for (auto const& c : cases) {
    auto const started_file = home() / (std::string(c.name) + ".started");
    // The escaped process writes the mark once it has left the group, and the leader goes on
    // only after that: an end of the group that came earlier would take it along.
    std::string const mark = "'" + started_file.string() + "'";
    auto running = std::async(std::launch::async, [&] {
      return shell("setsid sh -c \": > " + mark + "; exec sleep 30\" & echo $!; while [ ! -e " + mark +
                       " ]; do sleep 0.01; done; " + c.leader_after,
                   milliseconds(500));
    });
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started_file); })) << c.name;
    if (c.times_out) {
      EXPECT_EQ(running.wait_for(milliseconds(0)), std::future_status::timeout) << c.name;
      clock_.advance(milliseconds(500));
    }
    ASSERT_EQ(running.wait_for(testing::kPatience), std::future_status::ready) << c.name;
    auto const run = running.get();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->timed_out, c.times_out) << c.name;
    if (!c.times_out) {
      EXPECT_EQ(run->status, (ExitStatus{ExitStatus::Kind::exited, 4})) << c.name;
    }
    std::istringstream pids(run->output);
    pid_t escaped = 0;
    ASSERT_TRUE(pids >> escaped) << c.name << ": " << run->output;
    EXPECT_EQ(::kill(escaped, 0), 0) << c.name << ": the escaped process outlived the group";
    ::kill(escaped, SIGKILL);
  }
}

TEST_F(RunAndCapture, a_program_that_cannot_start_is_an_error) {
  struct Case {
    char const* name;
    std::vector<std::string> argv;
    std::errc error;
  };
  Case const cases[] = {
      {"a missing path", {(home() / "missing-program").string()}, std::errc::no_such_file_or_directory},
      {"a bare name not on the search path", {"quillop-no-such-program-anywhere"}, std::errc::no_such_file_or_directory},
      {"a file that is not executable", {(home() / "plain.txt").string()}, std::errc::permission_denied},
      {"no argument vector", {}, std::errc::invalid_argument},
  };
  {
    std::ofstream(home() / "plain.txt") << "not a program\n";
  }
  for (auto const& c : cases) {
    auto const run = run_and_capture(c.argv, seconds(5), 1024, kDefaultCapturePoll, timings_, clock_);
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error(), c.error) << c.name << ": " << run.error().message();
  }
}

}  // namespace
}  // namespace quillop::process
