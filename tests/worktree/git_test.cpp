/*
 * Checks how `run_git` turns a child process into output or an error text, and how a git that
 * hangs gives up what it holds. Shell scripts in the scratch folder play the part of git, so each
 * test picks the output, exit code or hang it needs. A hanging fake reports its pid through a
 * FIFO, and the tests read that pid before they advance the manual clock. The deadline therefore
 * passes while a child is really running, yet no test waits out the real time.
 */
#include "worktree/git.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/scratch.hpp"
#include "worktree/git_repo_support.hpp"
#include "worktree/service.hpp"

namespace quillop::worktree {
namespace {

namespace stdfs = std::filesystem;

class FakeGitTest : public test_support::GitRepoTest {
 protected:
  // A fake git program made of `body` (a shell script).
  std::string fake_git(std::string const& body) {
    // A new number for each fake keeps an earlier script from being overwritten when one test
    // makes several.
    auto const path = scratch_.path() / ("fake-git-" + std::to_string(++fakes_));
    test_support::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // A fake that, while `flag` exists, writes its pid into the FIFO `started` and then sleeps
  // for ever; otherwise it fails at once.
  std::string sleeping_git() {
    ::mkfifo(started_.c_str(), 0600);
    test_support::write_file(flag_, "");
    // `exec` replaces the shell with `sleep` under the same pid, so the number written to the FIFO
    // still names the sleeping process.
    return fake_git("if [ -e '" + flag_.string() + "' ]; then echo $$ > '" + started_.string() +
                    "'; exec sleep 1000; fi\necho refused >&2\nexit 1\n");
  }
  // Blocks until a sleeping fake has started; its pid.
  pid_t wait_for_sleeper() {
    // Opening a FIFO for reading blocks until a writer opens it, which is what makes this a wait
    // for the script's `echo`.
    std::ifstream fifo(started_);
    pid_t pid = 0;
    fifo >> pid;
    return pid;
  }
  int fakes_ = 0;
  stdfs::path const started_ = scratch_.path() / "started";
  stdfs::path const flag_ = scratch_.path() / "sleep-flag";
};

TEST_F(FakeGitTest, run_git_turns_each_outcome_into_output_or_error_text) {
  std::string long_error;
  // Each "é" is one character but two bytes, so the text has 600 characters in 1200 bytes. The
  // expected cut at 500 characters is then the first 1000 bytes; a cut counted in bytes would give
  // a different result.
  for (int index = 0; index < 600; ++index) long_error += "é";
  struct Case {
    char const* name;
    std::string script;
    std::vector<std::string> args;
    std::expected<std::string, std::string> want;
  };
  std::vector<Case> const cases = {
      {"trimmed output, inner lines kept", "printf '  one\\n two \\n\\n'; echo noise >&2", {}, "one\n two"},
      {"arguments one by one", "printf '%s|' \"$#\" \"$@\"", {"a b", "--", "-c"}, "3|a b|--|-c|"},
      {"working folder", "pwd", {}, scratch_.path().string()},
      {"empty standard input", "cat; echo end", {}, "end"},
      {"invalid bytes replaced", "printf 'a\\377b'", {}, "a\xEF\xBF\xBD" "b"},
      {"error output trimmed", "echo '  bad thing  ' >&2; echo out; exit 3", {}, std::unexpected("bad thing")},
      {"error cut to 500 characters", "printf '" + long_error + "' >&2; exit 1", {},
       std::unexpected(long_error.substr(0, 1000))},
      {"a signal is a failure", "echo killed >&2; kill -9 $$", {}, std::unexpected("killed")},
  };
  for (auto const& each : cases) {
    SCOPED_TRACE(each.name);
    git_.program = fake_git(each.script);
    EXPECT_EQ(run_git(git_, scratch_.path(), each.args), each.want);
  }
}

TEST_F(FakeGitTest, a_git_that_never_returns_ends_at_the_deadline_with_its_group) {
  struct Case {
    double scale;
    std::string text;
  };
  // The message follows the scaled deadline: 600 seconds times 0.01 gives 6.
  Case const cases[] = {{1.0, "git 运行超时（600 秒）"}, {0.01, "git 运行超时（6 秒）"}};
  git_.program = sleeping_git();
  for (auto const& each : cases) {
    SCOPED_TRACE(each.text);
    git_.timings = Timings{}.scaled(each.scale);
    std::expected<std::string, std::string> result;
    // `run_git` blocks until the child ends or the deadline passes, so it needs its own thread
    // while this one moves the clock.
    std::thread runner([&] { result = run_git(git_, scratch_.path(), {"status"}); });
    pid_t const pid = wait_for_sleeper();
    clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(git_.timings.git_deadline));
    runner.join();
    EXPECT_EQ(result, std::unexpected(each.text));
    EXPECT_TRUE(is_git_unavailable_error(result.error()));
    // Signal 0 delivers nothing and only asks whether the process exists, so a non-zero answer
    // means the sleeper is gone.
    EXPECT_NE(::kill(pid, 0), 0);
  }
}

TEST_F(FakeGitTest, a_timed_out_holder_frees_the_registry_lock_and_its_waiters_hold_no_thread) {
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "wt-test"});
  auto service = std::make_shared<WorktreeService>(runtime, clock_, Timings{}, sleeping_git());
  std::vector<runtime::JoinHandle<std::expected<WorktreeRecord, std::string>>> operations;
  operations.push_back(runtime.spawn(service->create_worktree(scratch_.path().string(), "b", "session")));
  wait_for_sleeper();
  // All of these ask for the same branch while the first operation sits in its sleeping git, so
  // they queue up on the registry lock.
  for (int index = 0; index < 16; ++index)
    operations.push_back(runtime.spawn(service->create_worktree(scratch_.path().string(), "b", "session")));
  while (service->registry_lock()->waiter_count() < 16) std::this_thread::yield();
  // Sixteen waiters and one holder on a pool of two: other blocking work still runs.
  auto other = [&runtime]() -> boost::asio::awaitable<int> {
    auto work = runtime.spawn_blocking([] { return 7; });
    co_return co_await std::move(work);
  };
  EXPECT_EQ(runtime.block_on(other()), 7);

  // The flag has to go before the clock moves. Once the holder times out, each waiter starts the
  // fake in turn, and without the flag the script exits with 1 at once instead of sleeping for
  // ever.
  stdfs::remove(flag_);
  clock_.advance(std::chrono::seconds(600));
  auto collect = [&operations]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> errors;
    for (auto& operation : operations) {
      auto joined = co_await operation.join();
      // An operation that succeeds or cannot be joined yields "unexpected", which fails the
      // comparison below instead of reading an error that is not there.
      errors.push_back(joined && !*joined ? joined->error() : std::string("unexpected"));
    }
    co_return errors;
  };
  auto const errors = runtime.block_on(collect());
  ASSERT_EQ(errors.size(), 17u);
  // The holder's timeout and the waiters' refused git calls all reach the caller as this one text.
  for (auto const& error : errors) EXPECT_EQ(error, "当前工作区不是 git 仓库，无法使用 Worktree 模式");
  EXPECT_FALSE(service->registry_lock()->is_locked());
}

}  // namespace
}  // namespace quillop::worktree
