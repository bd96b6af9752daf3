/*
 * Exercises the folder watchers from the outside and their delivery loop on its own. Most watcher
 * tests start a watch on a scratch folder, change files there and wait on a recording emitter,
 * which the watch threads fill while the test thread reads it under a mutex. Starts of one root
 * share a watch that lives until its last token is given back, so tests count tokens, threads and
 * log lines together. Timing is checked on a manual clock, and the loop tests run on the calling
 * thread with prepared batches.
 */
#include "workspace_files/watcher.hpp"

#include "runtime/clock.hpp"
#include "support/log_capture.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

namespace quillop::workspace_files::watcher_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every emission, waited for with a deadline rather than slept for.
class RecordingEmitter {
 public:
  struct Sent {
    std::string name;
    std::string root;
  };

  // The returned function keeps a pointer to this recorder and is called from watch threads, so
  // the recorder must outlive every watcher it is given to.
  ChangeEmitter emitter() {
    return [this](std::string const& name, std::string const& root) -> std::expected<void, std::string> {
      {
        // The inner scope frees the mutex before the notification, so a woken waiter does not run
        // straight into a lock that is still held.
        std::lock_guard lock(mutex_);
        sent_.push_back({name, root});
      }
      changed_.notify_all();
      return {};
    };
  }

  // Waits until `count` emissions of `name` have arrived; false when they do not come within
  // `patience`, which only a fault needs.
  bool wait_for(std::string const& name, std::size_t count = 1, std::chrono::milliseconds patience = 60s) {
    // Counts from the recorder's construction, not from this call: emissions that came before the
    // wait satisfy it at once, so no event is missed between a file change and the wait.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return count_locked(name) >= count; });
  }

  std::size_t count(std::string const& name) const {
    std::lock_guard lock(mutex_);
    return count_locked(name);
  }

  // Hands out a copy, so the caller can walk it without the lock while watch threads go on adding.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  // The caller must hold mutex_. The predicate in wait_for runs with it held, and calling count()
  // there would lock a non-recursive mutex twice.
  std::size_t count_locked(std::string const& name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(sent_, [&](Sent const& sent) { return sent.name == name; }));
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
};

// The names of this process's threads that begin with "ws-watcher:".
std::vector<std::string> watcher_threads() {
  std::vector<std::string> names;
  for (auto const& task : fs::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open; the name then stays empty and is passed
    // over below.
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("ws-watcher:")) names.push_back(name);
  }
  return names;
}

std::string event_name(std::string const& key) { return std::string(watcher::kEventPrefix) + key; }

// Gives each test two existing roots, a log capture and watchers with a short debounce. The ".git"
// folder is made up front, so that a test can change a file inside it without creating a folder
// under the watch.
class WorkspaceWatchersTest : public testing::ScratchHome {
 protected:
  WorkspaceWatchersTest() {
    fs::create_directories(project() / ".git");
    fs::create_directories(other());
  }

  fs::path project() const { return home() / "project"; }
  fs::path other() const { return home() / "other"; }

  // Short waits: the tests wait for events, so only their speed depends on these.
  static Timings fast_timings() {
    Timings timings;
    timings.watch_debounce = 100ms;
    return timings;
  }

  // Reports a failed start without ending the test and returns an empty handle, so later checks on
  // the token or key fail too instead of reading a missing value.
  WatchHandle start(std::string const& workspace) {
    auto handle = watchers_.start(workspace);
    EXPECT_TRUE(handle) << handle.error();
    return handle ? *handle : WatchHandle{};
  }

  // The order of these three matters: members are destroyed in reverse, so the watchers go first,
  // while the emitter that their threads call still exists.
  test_support::LogCapture log_;
  RecordingEmitter emitted_;
  WorkspaceWatchers watchers_{fast_timings(), emitted_.emitter()};
};

// The fixed value pins the key across builds: listeners compute or store event names from it, so a
// changed hash or input text would show here.
TEST(WatcherEventKey, IsTheSipHashOfTheRootTextAndItsEndMarker) {
  EXPECT_EQ(watcher::event_key_for_workspace("/home/user/project"), "fef3650b8c4f41e5");
  EXPECT_EQ(watcher::event_key_for_workspace("/home/user/project"),
            watcher::event_key_for_workspace("/home/user/project"));
  EXPECT_NE(watcher::event_key_for_workspace("/home/user/project"),
            watcher::event_key_for_workspace("/home/user/project2"));
  // The key takes 16 characters, which leaves 24 for kEventPrefix.
  EXPECT_EQ(event_name("fef3650b8c4f41e5").size(), 40u);
}

// The value, not the number of digits, sets the limit: 23 digits that are mostly leading zeros
// give 3, and sixteen "f" are the largest number, while a 1 followed by sixteen zeros is 2^64 and
// no longer fits. One "+" may lead; spaces, "-", "0x" and a second "+" make the text no token.
TEST(WatcherToken, ParsesHexadecimalWithAnOptionalPlus) {
  struct Case {
    char const* text;
    std::optional<std::uint64_t> number;
  };
  Case const cases[] = {
      {"0000000000000003", 3},
      {"3", 3},
      {"+3", 3},
      {"00000000000000000000003", 3},
      {"aBcD", 0xabcd},
      {"ffffffffffffffff", ~std::uint64_t{0}},
      {"10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"xyz", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"++3", std::nullopt},
      {"0x3", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(watcher::parse_token(c.text), c.number) << c.text;
}

// A trailing slash and a symbolic link both resolve to the same root before the key is made. Each
// start still takes its own token, numbered from 0 in sixteen digits.
TEST_F(WorkspaceWatchersTest, StartsOfOneRootShareOneWatchOneThreadAndOneKey) {
  fs::create_directory_symlink(project(), home() / "project-link");
  std::string const root = project().string();
  auto const first = start(root);
  auto const second = start(root + "/");
  auto const third = start((home() / "project-link").string());

  EXPECT_EQ(first.token, "0000000000000000");
  EXPECT_EQ(second.token, "0000000000000001");
  EXPECT_EQ(third.token, "0000000000000002");
  EXPECT_EQ(first.event_key, watcher::event_key_for_workspace(root));
  EXPECT_EQ(second.event_key, first.event_key);
  EXPECT_EQ(third.event_key, first.event_key);
  EXPECT_EQ(watchers_.watch_count(), 1u);
  EXPECT_EQ(log_.count("[workspace_files::watcher] started for " + root + " (event_key=" +
                       first.event_key + ", token=0000000000000000)"),
            1u);
  // The shorter text matches a start line for any spelling of the root, so this rules out a second
  // start logged under another path.
  EXPECT_EQ(log_.count("[workspace_files::watcher] started for "), 1u);
  // Linux keeps 15 characters of a thread name: 11 for "ws-watcher:" and 4 from the key, which is
  // why only the key's beginning appears.
  EXPECT_EQ(watcher_threads(), std::vector<std::string>{"ws-watcher:" + first.event_key.substr(0, 4)});
}

TEST_F(WorkspaceWatchersTest, AnyChangeBelowTheRootEmitsTheRootTextOnly) {
  auto const handle = start(project().string());
  std::ofstream(project() / ".git" / "index") << "changed";

  ASSERT_TRUE(emitted_.wait_for(event_name(handle.event_key)));
  auto const sent = emitted_.sent();
  ASSERT_FALSE(sent.empty());
  // Looks at the first emission without fixing how many there are, since creating and writing the
  // file may fall into different batches.
  EXPECT_EQ(sent.front().root, project().string());
}

// A watch is held by its tokens: the first stop leaves it running and logs nothing, the second
// ends it, logs once and has joined the thread by the time it returns.
TEST_F(WorkspaceWatchersTest, TheWatchEndsWithItsLastTokenAndEmitsNothingAfter) {
  auto const first = start(project().string());
  auto const second = start(project().string());

  watchers_.stop(first.token);
  EXPECT_EQ(watchers_.watch_count(), 1u);
  EXPECT_EQ(log_.count("[workspace_files::watcher] stopped"), 0u);
  std::ofstream(project() / "still-watched.txt") << "a";
  ASSERT_TRUE(emitted_.wait_for(event_name(first.event_key)));

  watchers_.stop(second.token);
  EXPECT_EQ(watchers_.watch_count(), 0u);
  EXPECT_TRUE(log_.contains("[workspace_files::watcher] stopped (event_key=" + first.event_key +
                            ", token=" + second.token + ")"));
  EXPECT_TRUE(watcher_threads().empty());
  std::size_t const before = emitted_.count(event_name(first.event_key));

  // A second root's event shows that a debounce has passed since both changes.
  auto const witness = start(other().string());
  // Written before the witness file, so by the time the witness is reported a watch still running
  // on the first root would have had its debounce too.
  std::ofstream(project() / "after-stop.txt") << "b";
  std::ofstream(other() / "witness.txt") << "c";
  ASSERT_TRUE(emitted_.wait_for(event_name(witness.event_key)));
  EXPECT_EQ(emitted_.count(event_name(first.event_key)), before);
}

// The production debounce (5 s) and tick (1.25 s) on a manual clock: a burst of writes spread
// over 0.9 s leaves in two batches, the paths due first and then, a tick later, all the
// others, each one event carrying the root.
TEST_F(WorkspaceWatchersTest, ABurstWithinATickGivesTwoEventsCarryingTheRoot) {
  runtime::ManualClock clock;
  // A separate set on the manual clock; the fixture's own watchers stay idle. The clock is
  // declared earlier and therefore outlives them.
  WorkspaceWatchers watchers(Timings{}, emitted_.emitter(), clock);
  auto const handle = watchers.start(project().string());
  ASSERT_TRUE(handle) << handle.error();
  std::string const name = event_name(handle->event_key);
  auto const debounce = std::chrono::duration_cast<std::chrono::milliseconds>(Timings{}.watch_debounce);
  auto const tick = std::chrono::duration_cast<std::chrono::milliseconds>(Timings{}.watch_tick());

  // Ten groups 100 ms apart, ten files each written ten times.
  for (int group = 0; group < 10; ++group) {
    // Group g is written at g * 100 ms, the last at 900 ms. The sync before each step lets the
    // watch take in the writes while the clock still shows their time.
    if (group > 0) {
      watchers.sync();
      clock.advance(100ms);
    }
    // The remainder picks the file: group 3 writes file-30 to file-39 in turn, ten rounds of one
    // appended byte.
    for (int write = 0; write < 100; ++write)
      std::ofstream(project() / ("file-" + std::to_string(group * 10 + write % 10) + ".txt"),
                    std::ios::app)
          << "x";
  }
  auto advance = [&](std::chrono::milliseconds duration) {
    watchers.sync();
    clock.advance(duration);
    watchers.sync();
  };
  // The clock stands at 900 ms here, so this step of 4099 ms leads to 4999 ms, one short of the
  // first group's due time.
  advance(debounce - 900ms - 1ms);
  EXPECT_EQ(emitted_.count(name), 0u) << "nothing is due before the first group has been quiet";
  advance(1ms);
  ASSERT_TRUE(emitted_.wait_for(name));
  // From 5000 ms this goes to 6249 ms. The other groups came due between 5100 and 5900 ms but are
  // held until the next tick at 6250 ms.
  advance(tick - 1ms);
  EXPECT_EQ(emitted_.count(name), 1u) << "the others wait for the tick";
  advance(1ms);
  ASSERT_TRUE(emitted_.wait_for(name, 2));
  // Ten more seconds of quiet show that no third batch was left behind.
  advance(2 * debounce);
  EXPECT_EQ(emitted_.count(name), 2u);
  for (auto const& sent : emitted_.sent()) EXPECT_EQ(sent.root, project().string());
}

TEST_F(WorkspaceWatchersTest, TokensThatDoNotHoldTheWatchChangeNothing) {
  auto const held = start(project().string());
  // Covers texts that do not parse, a number too large for 64 bits, and 7, which parses but was
  // never handed out.
  for (std::string token : {"", "xyz", "-1", "+", "0000000000000007", "10000000000000000"})
    watchers_.stop(token);
  EXPECT_EQ(watchers_.watch_count(), 1u);

  // The same number written three ways is one token: only the first of them gives it back.
  auto const extra = start(project().string());
  ASSERT_EQ(extra.token, "0000000000000001");
  watchers_.stop("+1");
  watchers_.stop("1");
  watchers_.stop("0000000000000001");
  // Had the second or third spelling given back another count, the watch held by token 0 would be
  // gone already.
  EXPECT_EQ(watchers_.watch_count(), 1u);
  watchers_.stop(held.token);
  EXPECT_EQ(watchers_.watch_count(), 0u);
  EXPECT_EQ(log_.count("[workspace_files::watcher] stopped"), 1u);
}

// The root is checked before a number is drawn, so the next start still gets 0. A start that fails
// later does use one up, as the test with the deep folders shows.
TEST_F(WorkspaceWatchersTest, ARefusedRootUsesNoTokenNumber) {
  write(home() / "notes.txt", "a file, not a folder");
  auto refused = watchers_.start((home() / "notes.txt").string());
  EXPECT_EQ(testing::error_of(refused),
            "Workspace path is not a directory or does not exist: " + (home() / "notes.txt").string());
  EXPECT_EQ(start(project().string()).token, "0000000000000000");
}

// Creates `depth` nested folders of 200-byte names below `base` through folder descriptors, so
// that the deepest paths are longer than the system accepts in one call; removes them again.
class TooDeepFolders {
 public:
  // With 24 levels of 201 bytes each, slash included, the path grows past 4800 bytes, above
  // Linux's limit of 4096. Each call here passes just one short name relative to an open folder,
  // so that limit never applies.
  TooDeepFolders(fs::path const& base, int depth) : base_(base), name_(200, 'd'), depth_(depth) {
    int fd = ::open(base.c_str(), O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth_ && fd >= 0; ++i) {
      ::mkdirat(fd, name_.c_str(), 0755);
      // The child is opened before its parent is closed, since the parent's descriptor is the sole
      // way to reach it.
      int const next = ::openat(fd, name_.c_str(), O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
  }
  ~TooDeepFolders() { remove(::open(base_.c_str(), O_DIRECTORY | O_CLOEXEC), depth_); }

 private:
  // Takes ownership of fd and closes it. Recursion comes before the unlink because a folder must
  // be empty to be removed; a level that was never created gives a negative descriptor and ends
  // the descent.
  void remove(int fd, int levels) {
    if (fd < 0) return;
    if (levels > 0) {
      remove(::openat(fd, name_.c_str(), O_DIRECTORY | O_CLOEXEC), levels - 1);
      ::unlinkat(fd, name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fd);
  }
  fs::path base_;
  std::string name_;
  int depth_;
};

TEST_F(WorkspaceWatchersTest, AWatchThatCannotStartLeavesAGapInTheTokens) {
  fs::path const deep = home() / "deep";
  fs::create_directories(deep);
  TooDeepFolders folders(deep, 24);

  auto failed = watchers_.start(deep.string());
  EXPECT_TRUE(testing::error_of(failed).starts_with("watch workspace failed: "))
      << testing::error_of(failed);
  EXPECT_EQ(watchers_.watch_count(), 0u);
  EXPECT_TRUE(watcher_threads().empty());
  // Number 0 went to the failed start, and no watch or thread remains from it.
  EXPECT_EQ(start(project().string()).token, "0000000000000001");
}

TEST_F(WorkspaceWatchersTest, StopAllEndsEveryWatchAndForgetsTheTokens) {
  auto const first = start(project().string());
  start(other().string());
  EXPECT_EQ(watcher_threads().size(), 2u);
  watchers_.stop_all();
  EXPECT_EQ(watchers_.watch_count(), 0u);
  EXPECT_TRUE(watcher_threads().empty());
  // The token was forgotten by stop_all, so giving it back now does nothing. Neither call writes
  // the "stopped" line.
  watchers_.stop(first.token);
  EXPECT_EQ(log_.count("[workspace_files::watcher] stopped"), 0u);
}

// The delivery loop, fed canned batches.
class WatchLoop : public ::testing::Test {
 protected:
  // Runs the loop to its end on the test's own thread: each call to next takes one batch off the
  // queue, and nullopt, once it is empty, makes the loop return. The emitter records the call and
  // then gives the same answer every time.
  void run(std::deque<quillop::fs::WatchBatch> batches, std::string const& name,
           std::expected<void, std::string> answer = {}) {
    watcher::NextBatch next = [&]() -> std::optional<quillop::fs::WatchBatch> {
      if (batches.empty()) return std::nullopt;
      auto batch = std::move(batches.front());
      batches.pop_front();
      return batch;
    };
    ChangeEmitter emit = [&](std::string const& event, std::string const& root) {
      calls.emplace_back(event, root);
      return answer;
    };
    watcher::watch_thread_loop(next, emit, name, "/w/root");
  }

  static quillop::fs::WatchBatch changes(int count) {
    std::vector<quillop::fs::FileEvent> events;
    for (int i = 0; i < count; ++i)
      events.push_back({fs::path("/w/root") / std::to_string(i), quillop::fs::FileEventKind::modified});
    return events;
  }

  test_support::LogCapture log;
  std::vector<std::pair<std::string, std::string>> calls;
};

// Emissions follow batches, not events: 500 changes give one call. The error batch gives a warning
// for each of its two texts and no call, and the last batch still gets through, which makes two
// calls in all.
TEST_F(WatchLoop, EachBatchOfChangesGivesOneEmissionAndErrorBatchesNone) {
  std::string const name = event_name("0123456789abcdef");
  run({changes(500), std::unexpected(std::vector<std::string>{"queue overflowed", "x: gone"}), changes(1)},
      name);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{name, "/w/root"}, {name, "/w/root"}}));
  EXPECT_EQ(log.count(log::LogLevel::warn, "[workspace_files::watcher] event error: queue overflowed"), 1u);
  EXPECT_EQ(log.count(log::LogLevel::warn, "[workspace_files::watcher] event error: x: gone"), 1u);
}

TEST_F(WatchLoop, FailedAndRefusedEmissionsAreLoggedAndTheLoopGoesOn) {
  std::string const name = event_name("0123456789abcdef");
  run({changes(1), changes(2)}, name, std::unexpected(std::string("the application has ended")));
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(log.count(log::LogLevel::warn, "[workspace_files::watcher] emit failed for " + name +
                                               ": the application has ended"),
            2u);

  // Calls pile up over runs, so they are cleared before checking that the next run makes none. The
  // log is kept; its lines differ by event name.
  calls.clear();
  // This name contains a space and is refused before the emitter is reached, so a warning appears
  // although nothing was called.
  run({changes(1)}, "workspace:files changed");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(log.count(log::LogLevel::warn,
                      "[workspace_files::watcher] emit failed for workspace:files changed: "),
            1u);
}

}  // namespace
}  // namespace quillop::workspace_files::watcher_tests
