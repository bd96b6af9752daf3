/*
 * Takes terminals through create, write, resize and close and judges the outcome by emitted
 * events, log lines, error texts and what /proc shows of processes and descriptors. The manager's
 * operations are coroutines: tests run them through `finish`, or spawn them on the runtime when
 * two have to overlap. A shell's pid is fetched while the shell can still answer, because later
 * checks look up its session by that number. Log captures are set up just before the step they
 * judge.
 */
#include "terminal/manager.hpp"

#include "support/process_session.hpp"
#include "support/log_capture.hpp"
#include "terminal/terminal_fixture.hpp"
#include "time/uuid.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace quillop::terminal {
namespace {

namespace fs = std::filesystem;
using testing::session_members;
using testing::TerminalTest;

// The descriptors a terminal's start could leave open: terminals, pipes and files. Event,
// poll and socket descriptors are left out: the program's own threads (the runtime's reactor,
// the HTTP client) open those at their own pace, so counting them made the figure move while
// a test looked.
std::size_t open_descriptors() {
  // The iterator's own descriptor on this folder is counted as well. It adds the same to each
  // result, so only the difference between two counts means anything.
  std::size_t count = 0;
  for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto const target = fs::read_symlink(entry.path(), error).string();
    // A descriptor closed between the listing and the reading of its link gives an error and is
    // passed over.
    if (error || target.starts_with("anon_inode:") || target.starts_with("socket:")) continue;
    ++count;
  }
  return count;
}

// This program's children that run and are shells.
std::vector<int> running_shells() {
  std::vector<int> shells;
  for (auto const& entry : fs::directory_iterator("/proc")) {
    // Names that are not numbers, such as "self", turn into 0 and are skipped.
    int const pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::string const text = test_support::read_proc_file(entry.path() / "stat");
    // The name stands in parentheses and may itself hold spaces or parentheses, hence the first
    // '(' and the last ')'. In "77 (bash) S 12" they are at 3 and 8: the name is the 4 characters
    // between them, and the fields from position 10 read as state "S" and parent 12. A process
    // that ended meanwhile may leave no text, and then neither is found.
    auto const open = text.find('(');
    auto const close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    // A zombie has ended and only waits to be reaped, so it does not count as running.
    if (parent == ::getpid() && state != "Z" && text.substr(open + 1, close - open - 1) == "bash")
      shells.push_back(pid);
  }
  return shells;
}

// Waits in real time and leaves the manual clock alone, unlike `pump_until`.
bool session_gone(int session, testing::EventRecord const& events) {
  return events.wait_until([&] { return session_members(session).empty(); });
}

using Terminals = TerminalTest;

TEST_F(Terminals, a_created_shell_runs_in_the_workspace_with_the_terminal_environment) {
  auto created = create("t1");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, "t1");
  // The sum makes the shell prove itself: the echo of the typed line shows "$((6*7))", and only a
  // shell that ran it prints 42.
  ASSERT_TRUE(write("t1", "echo $((6*7))-$QUILLOP_TERMINAL-$QUILLOP_PORT-$TERM-$COLORTERM-$TERM_PROGRAM; pwd\n"));
  EXPECT_TRUE(events_->wait_for_output("t1", "42-1-4321-xterm-256color-truecolor-Quillop"));
  // The terminal turns the newline into "\r\n". Asking for it right after the path tells the
  // output of `pwd` from a prompt that shows the folder.
  EXPECT_TRUE(events_->wait_for_output("t1", workspace_.path().string() + "\r\n"));

  auto again = create("t1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Terminal t1 already exists");
  EXPECT_EQ(ids(), std::vector<std::string>{"t1"});
}

TEST_F(Terminals, without_an_id_the_terminal_gets_a_lower_case_version_4_uuid) {
  auto created = create("");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->size(), 36U);
  EXPECT_TRUE(time::is_hyphenated_uuid(*created));
  EXPECT_EQ(time::Uuid::parse(*created)->version(), 4);
  EXPECT_EQ(created->find_first_of("ABCDEF"), std::string::npos);
}

TEST_F(Terminals, a_workspace_that_is_no_folder_starts_the_shell_at_home) {
  auto created = create("home", (workspace_.path() / "missing").string());
  ASSERT_TRUE(created) << created.error();
  // The colons fence in the path, so a folder below home would not match by its beginning.
  ASSERT_TRUE(write("home", "echo \"at:$(pwd):\"\n"));
  EXPECT_TRUE(events_->wait_for_output("home", "at:" + std::string(std::getenv("HOME")) + ":"));
}

TEST_F(Terminals, resize_writes_and_unknown_ids) {
  ASSERT_TRUE(create("t1"));
  ASSERT_TRUE(finish(manager_->resize("t1", 30, 100)));
  // `stty size` prints rows before columns, the same order as the arguments of `resize`.
  ASSERT_TRUE(write("t1", "echo size=$(stty size)=\n"));
  EXPECT_TRUE(events_->wait_for_output("t1", "size=30 100="));
  EXPECT_TRUE(finish(manager_->resize("t1", 0, 0))) << "0 x 0 is passed on";
  ASSERT_TRUE(write("t1", "echo size=$(stty size)=\n"));
  EXPECT_TRUE(events_->wait_for_output("t1", "size=0 0="));
  EXPECT_TRUE(write("t1", "")) << "an empty write sends nothing and succeeds";

  EXPECT_EQ(write("nope", "x").error(), "Terminal nope not found");
  EXPECT_EQ(finish(manager_->resize("nope", 1, 1)).error(), "Terminal nope not found");
  test_support::LogCapture logs;
  finish(manager_->close("nope"));
  EXPECT_TRUE(logs.starting_with("[terminal]").empty()) << "closing an unknown id logs nothing";
}

TEST_F(Terminals, close_kills_the_shell_and_its_session_and_the_exit_event_follows) {
  ASSERT_TRUE(create("t1"));
  int const pid = shell_pid("t1");
  ASSERT_GT(pid, 0);
  // A foreground job of the shell's session, which must go with it.
  ASSERT_TRUE(write("t1", "sleep 1000\n"));
  // Two members mean the shell and its `sleep`. Closing earlier could miss the job and prove
  // nothing about it.
  ASSERT_TRUE(events_->wait_until([&] { return session_members(pid).size() >= 2; }));
  test_support::LogCapture logs;
  finish(manager_->close("t1"));
  EXPECT_TRUE(logs.contains("[terminal] Closed terminal t1"));
  // The exit event may come after the close has returned, so it is waited for.
  EXPECT_TRUE(events_->wait_until([&] { return events_->count("terminal:exit:t1") == 1; }));
  EXPECT_TRUE(session_gone(pid, *events_)) << "no process, not even a zombie, stays in the session";
  EXPECT_EQ(write("t1", "x").error(), "Terminal t1 not found");
  EXPECT_FALSE(logs.contains("Self-cleaned dead session t1")) << "the close removed it already";
}

TEST_F(Terminals, a_shell_that_ignores_the_hang_up_is_killed_with_the_jobs_of_its_session) {
  ASSERT_TRUE(create("t1"));
  int const pid = shell_pid("t1");
  ASSERT_GT(pid, 0);
  // The shell outlives the hang-up, so the kill ends it; its background job is in a group of
  // its own that no hang-up of the terminal reaches, and would keep the terminal open.
  ASSERT_TRUE(write("t1", "trap '' HUP; sleep 1000 &\n"));
  // The trap stands before the `sleep` on the same line, so once the job shows up the hang-up is
  // already being ignored.
  ASSERT_TRUE(events_->wait_until([&] { return session_members(pid).size() >= 2; }));
  finish(manager_->close("t1"));
  EXPECT_TRUE(events_->wait_until([&] { return events_->count("terminal:exit:t1") == 1; }));
  EXPECT_TRUE(session_gone(pid, *events_)) << "the job outlived its shell";
}

TEST_F(Terminals, an_exit_typed_in_the_shell_ends_and_self_cleans_the_terminal) {
  ASSERT_TRUE(create("t2"));
  int const pid = shell_pid("t2");
  test_support::LogCapture logs;
  ASSERT_TRUE(write("t2", "exit\n"));
  EXPECT_TRUE(events_->wait_until([&] { return events_->count("terminal:exit:t2") == 1; }));
  EXPECT_TRUE(logs.wait_for("[terminal] Shell exited for terminal t2"));
  // The self-clean needs the manual clock to move, so `wait_until` would not do here. The write
  // below must come after this line, since until then the id may still be registered.
  EXPECT_TRUE(pump_until([&] { return logs.contains("[terminal] Self-cleaned dead session t2"); }));
  EXPECT_EQ(write("t2", "x").error(), "Terminal t2 not found");
  EXPECT_TRUE(session_gone(pid, *events_));
}

TEST_F(Terminals, a_shell_that_cannot_start_registers_nothing) {
  // Overrides the fixture's bash until the end of this test.
  test_support::ScopedVariable missing("SHELL", "/nonexistent");
  auto const before = open_descriptors();
  auto created = create("bad");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Failed to spawn shell '/nonexistent': No such file or directory");
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(open_descriptors(), before) << "the pair is closed again";
}

TEST_F(Terminals, nothing_opens_during_an_update_shutdown) {
  auto const before = open_descriptors();
  {
    // `shut` keeps the shutdown in force until the inner block ends. The create that must succeed
    // again therefore stands outside it.
    auto shut = gate_.begin_shutdown();
    ASSERT_TRUE(shut);
    auto created = create("t1");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
    EXPECT_EQ(open_descriptors(), before);
  }
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(gate_.active_permits(), 0U);
  ASSERT_TRUE(create("t1")) << "the permit came back, the gate opens again";
  EXPECT_EQ(gate_.active_permits(), 0U) << "a create holds its permit only until it answers";
}

TEST_F(Terminals, a_character_split_across_reads_arrives_in_two_events_that_join) {
  ASSERT_TRUE(create("t1"));
  // The octal bytes 344, 270 and 255 are e4, b8 and ad, one character in UTF-8. The pause between
  // the two `printf` calls lets the reader take the first byte before the others arrive. Echo is
  // turned off so that typed text stays out of the output that follows.
  ASSERT_TRUE(write("t1", "stty -echo; printf 'mark:'; printf '\\344'; sleep 0.2; printf '\\270\\255\\n'\n"));
  ASSERT_TRUE(events_->wait_for_output("t1", "mark:\xe4\xb8\xad\r\n"));
  auto const chunks = events_->chunks_of("t1");
  auto const first = std::find_if(chunks.begin(), chunks.end(),
                                  [](std::string const& c) { return c.ends_with("\xe4"); });
  ASSERT_NE(first, chunks.end()) << "the lead byte ends one event";
  // Guards the dereference below: the lead byte could be in the last chunk recorded.
  ASSERT_NE(first + 1, chunks.end());
  EXPECT_TRUE((first + 1)->starts_with("\xb8\xad")) << "the rest begins the next";
}

TEST_F(Terminals, a_terminal_closed_and_created_again_keeps_its_new_shell) {
  // Reads wait while the gate is shut, so the old reader cannot see its end before the new
  // session is in place.
  auto room = std::make_shared<std::promise<void>>();
  // Shared, because the readers of both shells wait on the same gate. Once the promise is set it
  // stays open for later reads too.
  auto opened = room->get_future().share();
  rebuild([&](TerminalHost& host) {
    host.room = [opened, this]() -> boost::asio::awaitable<void> {
      // The wait blocks its thread, so it goes to the blocking pool and leaves the workers free
      // for the close and the second create.
      auto wait = runtime_.spawn_blocking([opened] { opened.wait(); });
      co_await std::move(wait);
    };
  });
  ASSERT_TRUE(create("t3"));
  finish(manager_->close("t3"));
  test_support::LogCapture logs;
  ASSERT_TRUE(create("t3"));
  // Opened only after the second create has answered. Until then no output arrives, so nothing
  // before this line may wait for any.
  room->set_value();
  // The one exit belongs to the first shell. It carries the same id as the live one, which is why
  // the checks below make sure the new session was not removed with it.
  EXPECT_TRUE(events_->wait_until([&] { return events_->count("terminal:exit:t3") == 1; }));
  ASSERT_TRUE(write("t3", "echo alive-$((1+1))\n"));
  EXPECT_TRUE(events_->wait_for_output("t3", "alive-2"));
  EXPECT_EQ(ids(), std::vector<std::string>{"t3"});
  EXPECT_FALSE(logs.contains("Self-cleaned dead session t3"));
}

TEST_F(Terminals, two_overlapping_creates_of_one_id_leave_one_shell) {
  // Spawned without waiting, so it can run on a worker while the second create is under way.
  auto first = runtime_.spawn(manager_->create(CreateRequest{.workspace_path = workspace_.path().string(), .rows = 24, .cols = 80, .sidecar_port = std::nullopt, .terminal_id = "t4"}));
  auto second = create("t4");
  auto other = finish(first.join());
  ASSERT_TRUE(other);
  // `join` wraps the task's own answer, so `*other` takes off the outer layer. Either create may
  // win, hence the count and not a fixed order.
  std::vector<std::expected<std::string, std::string>> answers{*other, second};
  auto const succeeded = std::count_if(answers.begin(), answers.end(), [](auto const& a) { return a.has_value(); });
  EXPECT_EQ(succeeded, 1);
  for (auto const& answer : answers)
    if (!answer) {
      EXPECT_EQ(answer.error(), "Terminal t4 already exists");
    }
  int const pid = shell_pid("t4");
  ASSERT_GT(pid, 0);
  // Only the registered shell is left among this program's children.
  EXPECT_TRUE(events_->wait_until([&] { return running_shells() == std::vector<int>{pid}; }));
}

TEST_F(Terminals, a_shell_that_reads_nothing_holds_up_only_its_own_writes) {
  ASSERT_TRUE(create("stuck"));
  ASSERT_TRUE(create("other"));
  int const pid = shell_pid("stuck");
  // `exec` puts `sleep` in the shell's place under the same pid, so nobody reads the terminal any
  // more.
  ASSERT_TRUE(write("stuck", "exec sleep 1000\n"));
  // The name in /proc changes only once the `exec` has happened. Before that, the shell could
  // still read part of the big write.
  ASSERT_TRUE(events_->wait_until([&] {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    comm >> name;
    return name == "sleep";
  }));
  // 8 MiB is far more than a terminal's input buffer holds, so this write cannot finish by itself.
  auto pending = runtime_.spawn(manager_->write("stuck", std::vector<std::uint8_t>(8 * 1024 * 1024, 'a')));
  // The echo shows the write has found its terminal; closing before then would test the lookup.
  ASSERT_TRUE(events_->wait_for_output("stuck", "aaaa"));
  // The other terminal answers while that write waits for room that never comes.
  EXPECT_TRUE(finish(manager_->resize("other", 30, 100)));
  EXPECT_TRUE(write("other", "echo fine\n"));
  EXPECT_FALSE(pending.is_finished());
  // The close has to release the pending write, which then answers with an error instead of
  // waiting for ever.
  finish(manager_->close("stuck"));
  auto answered = finish(pending.join());
  ASSERT_TRUE(answered);
  ASSERT_FALSE(*answered);
  EXPECT_TRUE(answered->error().starts_with("Failed to write to PTY: ")) << answered->error();
  EXPECT_TRUE(session_gone(pid, *events_));
}

TEST_F(Terminals, closing_all_ends_every_shell_and_reports_the_count) {
  std::vector<int> pids;
  for (auto id : {"a", "b", "c"}) {
    ASSERT_TRUE(create(id));
    pids.push_back(shell_pid(id));
  }
  test_support::LogCapture logs;
  auto report = finish(close_all_terminals(manager_));
  EXPECT_EQ(report.closed, 3U);
  EXPECT_TRUE(report.residual.empty());
  EXPECT_TRUE(logs.contains("[terminal] Closed 3 terminal(s) on shutdown (residual=0)"));
  for (int pid : pids) EXPECT_TRUE(session_gone(pid, *events_)) << pid;
  EXPECT_TRUE(ids().empty());

  test_support::LogCapture quiet;
  auto empty = finish(close_all_terminals(manager_));
  EXPECT_EQ(empty.closed, 0U);
  EXPECT_TRUE(empty.residual.empty());
  EXPECT_TRUE(quiet.starting_with("[terminal]").empty()) << "nothing to close logs nothing";
  EXPECT_TRUE(create("later")) << "creates still work afterwards";
}

TEST_F(Terminals, a_shell_that_outlives_its_kill_is_reported_after_the_wait_limit) {
  // The filter answers false for SIGKILL, which holds that signal back from the shell. With the
  // hang-up trapped below, neither of the two ends it.
  rebuild([](TerminalHost& host) { host.signal_filter = [](int signal) { return signal != SIGKILL; }; });
  ASSERT_TRUE(create("tough"));
  // The number serves as the process group too, which the direct kill near the end addresses as
  // `-pid`.
  int const pid = shell_pid("tough");
  ASSERT_TRUE(write("tough", "trap '' HUP; echo trapped-$((2*3))\n"));
  // The text proves that the trap is set; closing before that would let the hang-up end the shell.
  ASSERT_TRUE(events_->wait_for_output("tough", "trapped-6"));
  test_support::LogCapture logs;
  auto const start = clock_.now();
  auto report = finish(close_all_terminals(manager_));
  // Measured on the manual clock, which `finish` moves in steps of 5 ms, so the limit passes
  // without being waited out in real time.
  EXPECT_GE(clock_.now() - start, Timings{}.shutdown_wait_limit) << "it waited the whole limit on the clock";
  // The terminal counts as closed although its process still runs; `residual` is what tells of the
  // process.
  EXPECT_EQ(report.closed, 1U);
  EXPECT_EQ(report.residual, std::vector<std::string>{"terminal=tough pid=" + std::to_string(pid)});
  EXPECT_TRUE(logs.contains("[terminal] Closed 1 terminal(s) on shutdown (residual=1)"));
  ::kill(-pid, SIGKILL);
  EXPECT_TRUE(session_gone(pid, *events_)) << "reaped once it ends, whoever ended it";
}

}  // namespace
}  // namespace quillop::terminal
