/*
 * Checks a lock that consists of a folder at the lock path with a file "owner" in it, whose text
 * names the holder as kind:pid:start. with_file_lock_blocking makes the folder, runs the action
 * and removes the folder again. While the path is taken, the owner decides: a dead one loses the
 * lock at once, a live one is waited for until the timeout, and a lock without a valid owner is
 * broken only past the stale age. The tests build such folders by hand, age them, and read the log
 * to see which way was taken. A Node.js module follows the same rules, so some tests run it beside
 * the native code.
 */
#include "fs/file_lock.hpp"
#include "fs/file_lock_async.hpp"

#include "support/child.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillop::fs::file_lock {
namespace {

using test_support::LogCapture;
using test_support::ScratchDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// For tests that expect the lock, or an error, at the first attempt; the times matter only if
// something goes wrong.
FileLockOptions const kQuick{.timeout = 5s, .stale_after = 30s, .poll = 1s};

// Builds by hand what a holder leaves on disk: the folder, and in it the token with a line end.
// The folder above must exist, and the lock path must not be a file.
void hold_lock(fs::path const& lock_path, std::string const& owner) {
  fs::create_directory(lock_path);
  test_support::write_file(lock_path / "owner", owner + "\n");
}

// Sets the access and modification times of the path itself back, of a link rather than its
// target. Call it after the last file is put into a folder, because a new entry renews the
// folder's modification time.
void make_old(fs::path const& path, std::chrono::seconds age) {
  auto const when = std::chrono::system_clock::now() - age;
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::expected<int, FileLockError> succeed() {
  return 1;
}

TEST(OwnerToken, parses_only_the_exact_form) {
  struct Case {
    char const* text;
    bool valid;
  };
  // The valid rows mark the limits: kind vesk or node, a pid from 1 to 2147483647, and a start
  // from 0 to 2^53 - 1, the largest whole number up to which JavaScript counts exactly. Signs,
  // blanks and further fields are refused.
  Case const cases[] = {
      {"vesk:123:456", true},  {"node:1:0", true},           {"node:2147483647:9007199254740991", true},
      {"vesk:0:5", false},     {"vesk:2147483648:5", false}, {"vesk:+5:5", false},
      {"vesk:5:9007199254740992", false}, {"vesk:1:2:3", false}, {"other:1:2", false},
      {"vesk:1:", false},      {"vesk", false},              {"vesk: 1:2", false},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_owner_token(c.text).has_value(), c.valid) << c.text;
  auto const token = parse_owner_token("node:42:1700000000000");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->kind, "node");
  EXPECT_EQ(token->pid, 42);
  EXPECT_EQ(token->start_ms, 1700000000000u);
}

TEST(StartTime, is_read_from_proc_and_agrees_with_the_node_module) {
  EXPECT_EQ(process_start_time_ms(::getpid()), our_start_time_ms());
  EXPECT_EQ(our_owner_token(), fmt::format("vesk:{}:{}", ::getpid(), our_start_time_ms()));
  test_support::SleepingChild child;
  auto const child_start = process_start_time_ms(child.pid());
  ASSERT_TRUE(child_start);
  auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The start is unsigned, so it is made signed before the subtraction; a start slightly after
  // "now" would otherwise wrap round to a huge number.
  EXPECT_LT(std::abs(static_cast<std::int64_t>(*child_start) - now), 2000);

  ScratchDir dir;
  // Node looks up the start of its parent, which is this test process. The doubled braces come out
  // of fmt::format as single ones.
  std::string const script = fmt::format(
      "import {{ processStartTimeMs }} from '{}';\n"
      "import fs from 'node:fs';\n"
      "fs.writeFileSync('{}', String(processStartTimeMs(process.ppid)));\n",
      QUILLOP_SOURCE_DIR "/resources/app/lib/file_lock.js", (dir / "start").string());
  ASSERT_EQ(test_support::run_node_module_script(script), 0);
  // The two must agree to the millisecond here, as text; there is no tolerance in this comparison.
  EXPECT_EQ(test_support::read_file(dir / "start"), std::to_string(our_start_time_ms()));
}

TEST(StartTime, a_forked_child_names_its_own_start_not_the_parents) {
  // The parent's reading is taken first, so a child that inherited it would report it.
  std::uint64_t const parent_start = our_start_time_ms();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto const own_start = process_start_time_ms(::getpid());
    // The child sends two readings in one message: its token, which could rest on a value kept
    // from before the fork, and the start read afresh for its own pid.
    std::string const text = our_owner_token() + " " + (own_start ? std::to_string(*own_start) : std::string("none"));
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text(128, '\0');
  // The parent has closed its writing end, so a child that dies without a word gives 0 here
  // instead of a read that never returns.
  auto const length = ::read(report[0], text.data(), text.size());
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_GT(length, 0);
  text.resize(static_cast<std::size_t>(length));
  // A token contains no blank, so the first one divides the two readings.
  auto const blank = text.find(' ');
  ASSERT_NE(blank, std::string::npos) << text;
  auto const token = parse_owner_token(text.substr(0, blank));
  ASSERT_TRUE(token) << text;
  EXPECT_EQ(token->pid, child);
  EXPECT_EQ(std::to_string(token->start_ms), text.substr(blank + 1));
  // The child's fresh reading must not have touched the value in the parent.
  EXPECT_EQ(our_start_time_ms(), parent_start);
}

TEST(FileLock, holds_our_token_during_the_action_and_returns_its_outcome_unchanged) {
  ScratchDir dir;
  // The folders "a" and "a/b" do not exist yet; taking the lock has to make them.
  auto const lock_path = dir / "a/b/store.json.lock";
  auto result = with_file_lock_blocking(lock_path, kQuick, [&]() -> std::expected<std::string, FileLockError> {
    // Read inside the action, since the owner file is gone once the call returns.
    return test_support::read_file(lock_path / "owner");
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, our_owner_token() + "\n");
  EXPECT_FALSE(fs::exists(lock_path));

  // An error from the action comes back as it is, and the lock is given up just as after a
  // success.
  auto failed = with_file_lock_blocking(lock_path, kQuick, []() -> std::expected<int, FileLockError> {
    return std::unexpected(FileLockError::io("disk on fire"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "[file-lock] I/O error: disk on fire");
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST(FileLock, release_removes_our_lock_whole_whatever_else_lies_in_it) {
  ScratchDir dir;
  struct Case {
    std::string name;
    // Changes the lock folder while the lock is held, before release sees it.
    std::function<void(fs::path const& lock_path)> add;
  };
  std::vector<Case> const cases{
      {"the owner file alone", [](fs::path const&) {}},
      {"a file beside the owner", [](fs::path const& lock) { test_support::write_file(lock / "note", "x"); }},
      {"a folder with a file in it",
       [](fs::path const& lock) {
         fs::create_directory(lock / "inner");
         test_support::write_file(lock / "inner" / "deep", "y");
       }},
      {"no owner file any more", [](fs::path const& lock) { fs::remove(lock / "owner"); }},
  };
  for (auto const& c : cases) {
    auto const lock_path = dir / "whole.lock";
    // Release goes by the owner file: if it holds our token or is gone, the whole folder is
    // removed with whatever else is in it. A different owner in the file is the case of a later
    // test.
    auto result = with_file_lock_blocking(lock_path, kQuick, [&]() -> std::expected<int, FileLockError> {
      c.add(lock_path);
      return 3;
    });
    EXPECT_EQ(result.value_or(0), 3) << c.name;
    EXPECT_FALSE(fs::exists(lock_path)) << c.name;
  }
}

TEST(FileLock, breaks_a_lock_at_once_when_its_owner_is_dead_or_its_pid_reused) {
  ScratchDir dir;
  test_support::SleepingChild live;
  auto const live_start = process_start_time_ms(live.pid());
  ASSERT_TRUE(live_start);
  struct Case {
    char const* name;
    std::string owner;
  };
  // A dead pid is enough by itself, even with the start 0. For a running pid the start decides:
  // 10,000 ms too early or 5,000 ms too late is beyond the tolerance of two seconds, so the pid
  // now belongs to another process.
  Case const cases[] = {
      {"dead vesk owner", fmt::format("vesk:{}:{}", test_support::dead_pid(), our_start_time_ms())},
      {"dead node owner", fmt::format("node:{}:0", test_support::dead_pid())},
      {"reused pid, older start", fmt::format("vesk:{}:{}", live.pid(), *live_start - 10'000)},
      {"our own pid with another start", fmt::format("vesk:{}:{}", ::getpid(), our_start_time_ms() + 5'000)},
  };
  // "At once" without reading a clock: a lock that is not broken before the first pause waits
  // an hour, so the fault fails the run by its time-out, never a slow machine's check.
  FileLockOptions const pause_for_an_hour{.timeout = 2h, .stale_after = 30s, .poll = 1h};
  for (auto const& c : cases) {
    LogCapture general;
    auto const lock_path = dir / "s.lock";
    hold_lock(lock_path, c.owner);
    EXPECT_TRUE(with_file_lock_blocking(lock_path, pause_for_an_hour, succeed)) << c.name;
    // The text in the parentheses gives the reason and differs from case to case, so only the part
    // before it is compared.
    auto const warnings = general.starting_with("[file-lock] Breaking orphaned lock " + lock_path.string() + " immediately (");
    EXPECT_EQ(warnings.size(), 1u) << c.name;
    // Breaking and releasing leave nothing behind, neither the lock nor a folder under another
    // name.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }
}

TEST(FileLock, waits_for_a_live_owner_and_fails_after_the_timeout_with_the_busy_text) {
  ScratchDir dir;
  test_support::SleepingChild live;
  auto const lock_path = dir / "live.lock";
  // Within the two-second tolerance the owner counts as the live process.
  hold_lock(lock_path, fmt::format("node:{}:{}", live.pid(), *process_start_time_ms(live.pid()) + 1500));
  // An hour old, with a stale age of 0 ms: age alone never takes the lock from an owner that is
  // alive.
  make_old(lock_path, 3600s);
  auto const started = std::chrono::steady_clock::now();
  auto result = with_file_lock_blocking(lock_path, FileLockOptions{.timeout = 300ms, .stale_after = 0ms, .poll = 20ms},
                                        succeed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FileLockError::Kind::busy);
  EXPECT_EQ(result.error().text(),
            "[file-lock] File busy: could not acquire lock " + lock_path.string() + " within 300ms; retry");
  // The waiter that gave up has not touched the lock of the holder.
  EXPECT_TRUE(fs::exists(lock_path / "owner"));
}

TEST(FileLock, breaks_a_lock_without_a_valid_owner_only_past_the_stale_age) {
  ScratchDir dir;
  auto const lock_path = dir / "m.lock";
  struct Case {
    char const* name;
    std::optional<std::string> owner;
    // The owner as the log shows it: the text found, even if it is not a valid token, or "unknown"
    // when there is none.
    std::string shown;
  };
  Case const cases[] = {
      {"no owner file", std::nullopt, "unknown"},
      {"empty owner", std::string(""), "unknown"},
      {"pid zero", std::string("vesk:0:1"), "vesk:0:1"},
      {"three fields", std::string("vesk:1:2:3"), "vesk:1:2:3"},
      {"signed pid", std::string("vesk:+1:2"), "vesk:+1:2"},
      {"start of 2^53", std::string("vesk:1:9007199254740992"), "vesk:1:9007199254740992"},
  };
  for (auto const& c : cases) {
    LogCapture general;
    fs::create_directory(lock_path);
    if (c.owner) test_support::write_file(lock_path / "owner", *c.owner + "\n");
    // The folder has just been made, so its age is far below 30 s and it stays. A holder may be
    // between making the folder and writing its owner file.
    EXPECT_FALSE(try_break_stale_lock(lock_path, 30s)) << c.name;
    // Now 60 s old, the same lock is past the limit of 30 s.
    make_old(lock_path, 60s);
    EXPECT_TRUE(try_break_stale_lock(lock_path, 30s)) << c.name;
    EXPECT_FALSE(fs::exists(lock_path)) << c.name;
    auto const warnings = general.starting_with("[file-lock] Breaking stale lock " + lock_path.string() + " (age=");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].ends_with("ms owner=" + c.shown + ")")) << warnings[0];
  }
  EXPECT_TRUE(try_break_stale_lock(lock_path, 30s)) << "a vanished lock means: try again now";
}

TEST(FileLock, ends_by_the_timeout_when_something_else_occupies_the_lock_path) {
  ScratchDir dir;
  test_support::write_file(dir / "file.lock", "not a folder");
  // A folder cannot be made where a file or even a dangling link stands. Both are new, so neither
  // reaches the stale age of 30 s within the 100 ms of waiting, and the result is busy, not an I/O
  // error.
  fs::create_symlink(dir / "nowhere", dir / "link.lock");
  for (auto const* name : {"file.lock", "link.lock"}) {
    auto result =
        with_file_lock_blocking(dir / name, FileLockOptions{.timeout = 100ms, .stale_after = 30s, .poll = 10ms}, succeed);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind(), FileLockError::Kind::busy) << name;
  }
}

// A link left at the lock path (dangling, or aimed at some other folder) is a lock without a
// valid owner of its own: past the stale age it is broken like one, the link alone going, and
// the lock is taken. Whatever the link points at is left as it was.
TEST(FileLock, a_link_at_the_lock_path_is_broken_past_the_stale_age_and_what_it_points_at_is_kept) {
  ScratchDir dir;
  fs::create_directory(dir / "elsewhere");
  test_support::write_file(dir / "elsewhere/keep", "kept");
  struct Case {
    char const* name;
    fs::path target;
  };
  Case const cases[] = {
      {"dangling", dir / "nowhere"},
      {"to another folder", dir / "elsewhere"},
  };
  for (auto const& c : cases) {
    LogCapture general;
    auto const lock_path = dir / "linked.lock";
    fs::create_symlink(c.target, lock_path);
    // The time of the link itself is set; it is the link's age that counts, and a dangling one has
    // no other.
    make_old(lock_path, 60s);
    // The folder behind the link is aged as well, so it would look stale too if the link were
    // followed, and the check of "keep" would catch its removal.
    if (fs::is_directory(c.target)) make_old(c.target, 60s);
    bool held_as_folder = false;
    auto result = with_file_lock_blocking(lock_path, FileLockOptions{.timeout = 2s, .stale_after = 30s, .poll = 10ms},
                                          [&]() -> std::expected<int, FileLockError> {
                                            // Both questions are needed: is_directory follows a
                                            // link and would say yes to one that leads to a
                                            // folder.
                                            held_as_folder = !fs::is_symlink(lock_path) && fs::is_directory(lock_path);
                                            return 3;
                                          });
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_TRUE(held_as_folder) << c.name;
    // Asks about the entry itself; exists on the path would follow a dangling link and report
    // nothing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock_path))) << c.name;
    EXPECT_EQ(general.starting_with("[file-lock] Breaking stale lock " + lock_path.string() + " (age=").size(), 1u)
        << c.name;
    // The lock was not made at the far end of the link.
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << c.name;
    EXPECT_EQ(test_support::read_file(dir / "elsewhere/keep"), "kept") << c.name;
  }
}

TEST(FileLock, reports_an_unusable_parent_as_an_io_error_without_waiting) {
  ScratchDir dir;
  test_support::write_file(dir / "plain", "x");
  // "plain" is a file, so the folders above the lock cannot be made. No holder could change that
  // by finishing, so this ends at once and not as busy.
  auto result = with_file_lock_blocking(dir / "plain/sub/x.lock", kQuick, succeed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FileLockError::Kind::io);
  EXPECT_TRUE(result.error().text().starts_with("[file-lock] I/O error: ")) << result.error().text();
}

TEST(FileLock, release_leaves_a_lock_that_was_broken_and_taken_by_another_holder) {
  ScratchDir dir;
  LogCapture general;
  auto const lock_path = dir / "taken.lock";
  auto result = with_file_lock_blocking(lock_path, kQuick, [&]() -> std::expected<int, FileLockError> {
    // Puts the lock into the state it has after another process broke it and took it: the same
    // path with a foreign token.
    test_support::write_file(lock_path / "owner", "node:1:0\n");
    return 7;
  });
  // The loss of the lock is only logged; the outcome of the action still reaches the caller.
  EXPECT_EQ(result.value_or(0), 7);
  EXPECT_EQ(test_support::read_file(lock_path / "owner"), "node:1:0\n");
  EXPECT_EQ(general.starting_with("[file-lock] our lock at " + lock_path.string() +
                                  " was broken as stale; not deleting current holder's lock (owner=node:1:0)")
                .size(),
            1u);
}

TEST(FileLock, two_breakers_of_one_stale_lock_both_retry_and_one_wins) {
  ScratchDir dir;
  auto const lock_path = dir / "race.lock";
  fs::create_directory(lock_path);
  // The calls run one after the other, the second in the place of a breaker that comes too late.
  // Both answer true, which sends each back to try for the lock, where only one can make the
  // folder.
  EXPECT_TRUE(break_lock_safely(lock_path));
  EXPECT_TRUE(break_lock_safely(lock_path)) << "the loser finds no folder and counts as success";
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileLock, async_form_runs_on_the_blocking_pool_and_reports_unfinished_work_as_a_join_error) {
  ScratchDir dir;
  // A single blocking thread is enough: taking the lock, the action and the release run as one
  // piece of work.
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto const lock_path = dir / "j.lock";
  auto done = runtime.block_on(with_file_lock(runtime, lock_path, kQuick, [&]() -> std::expected<std::string, FileLockError> {
    return test_support::read_file(lock_path / "owner");
  }));
  EXPECT_EQ(done.value_or(""), our_owner_token() + "\n");

  auto failed = runtime.block_on(with_file_lock(runtime, lock_path, kQuick, []() -> std::expected<int, FileLockError> {
    // An exception that leaves the action becomes an I/O error with its text at the end, and the
    // lock is released all the same.
    throw std::runtime_error("worker lost");
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "[file-lock] I/O error: file-lock join error: worker lost");
  EXPECT_FALSE(fs::exists(lock_path));
}

// Reads the counter, adds one and writes it back in separate steps. Two holders at the same time
// would read the same number, and one of the additions would be lost, so the final sum proves the
// exclusion.
void add_under_lock(fs::path const& lock_path, fs::path const& counter, int times) {
  // With much contention a waiter looks again each millisecond, and 60 s leave room for a slow
  // machine.
  FileLockOptions const options{.timeout = 60s, .stale_after = 30s, .poll = 1ms};
  for (int i = 0; i < times; ++i) {
    auto result = with_file_lock_blocking(lock_path, options, [&]() -> std::expected<void, FileLockError> {
      int const value = std::stoi(test_support::read_file(counter));
      test_support::write_file(counter, std::to_string(value + 1));
      return {};
    });
    ASSERT_TRUE(result) << result.error().text();
  }
}

TEST(FileLock, threads_of_one_process_exclude_each_other) {
  ScratchDir dir;
  test_support::write_file(dir / "counter", "0");
  {
    std::vector<std::jthread> threads;
    // The threads share one pid and one start, hence one token. A waiting thread finds its own
    // process as the owner and must still treat it as a live holder. The additions come to 4 x 250
    // = 1,000.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { add_under_lock(dir / "counter.lock", dir / "counter", 250); });
  }
  // The block above has ended, so the threads are joined and no write is still to come.
  EXPECT_EQ(test_support::read_file(dir / "counter"), "1000");
}

TEST(FileLock, a_native_and_a_node_process_exclude_each_other) {
  ScratchDir dir;
  auto const lock_path = dir / "counter.lock";
  auto const counter = dir / "counter";
  test_support::write_file(counter, "0");
  // The script says "ready" once its module is loaded, then makes 1,000 additions under the same
  // lock path with the same steps as add_under_lock.
  std::string const script = fmt::format(
      "import {{ withFileLock }} from '{}';\n"
      "import fs from 'node:fs';\n"
      "const options = {{ timeoutMs: 60000, staleAfterMs: 30000, pollMs: 1 }};\n"
      "fs.writeFileSync('{}', 'ready');\n"
      "for (let i = 0; i < 1000; i += 1) {{\n"
      "  await withFileLock('{}', options, () => {{\n"
      "    const value = Number(fs.readFileSync('{}', 'utf8'));\n"
      "    fs.writeFileSync('{}', String(value + 1));\n"
      "  }});\n"
      "}}\n",
      QUILLOP_SOURCE_DIR "/resources/app/lib/file_lock.js", (dir / "ready").string(), lock_path.string(),
      counter.string(), counter.string());
  pid_t const node = test_support::start_node_module_script(script);
  ASSERT_GT(node, 0);
  // Waits up to 2,000 x 5 ms = 10 s for Node to start. Without this the native loop could be
  // finished before the other begins, and the two would hardly meet.
  for (int i = 0; i < 2000 && !fs::exists(dir / "ready"); ++i) std::this_thread::sleep_for(5ms);
  add_under_lock(lock_path, counter, 1000);
  // Node may still be counting when the native loop is done, so its end comes before the total of
  // 1,000 + 1,000 is read.
  EXPECT_EQ(test_support::wait_for_exit(node), 0);
  EXPECT_EQ(test_support::read_file(counter), "2000");
}

}  // namespace
}  // namespace quillop::fs::file_lock
