/*
 * Makes real file changes in a temporary folder and checks which events the watcher delivers, how
 * they are batched and when. The fixture shares one manual clock between the test and the watcher:
 * a test calls start, then watch, changes files, moves time with pass and drains the receiver with
 * collect. Debounce, tick and maximum delay therefore run on test time and arrival times can be
 * compared exactly. The last two tests block a second thread in receive and check what ends the
 * wait.
 */
#include "fs/file_watcher.hpp"

#include "process/process_test_support.hpp"
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace quillop::fs::file_watcher_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(fs::path const& path, std::string const& content) {
  // The temporary stream is destroyed at the end of the statement, which closes the file, so the
  // content is written out before the caller moves the clock.
  std::ofstream(path, std::ios::binary) << content;
}

void append_file(fs::path const& path, std::string const& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// A batch and when it arrived on the watcher's clock.
struct Timed {
  std::vector<FileEvent> events;
  std::chrono::milliseconds arrived;
};

// The watcher runs on a manual clock: a test makes its changes, has the watcher read them
// (`sync`) and then moves time, so every wait is exact however busy the machine is.
class FileWatcherTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kDebounce = 150ms;

  // Fills the two optionals that watch, pass and collect dereference, so it must run before them.
  // Without arguments the watcher gets the 150ms debounce and neither a tick nor a maximum delay.
  void start(std::chrono::milliseconds debounce = kDebounce,
             std::optional<std::chrono::milliseconds> tick = std::nullopt,
             std::optional<std::chrono::milliseconds> max_delay = std::nullopt) {
    auto created = FileWatcher::create(debounce, tick, max_delay, clock_);
    ASSERT_TRUE(created) << created.error();
    watcher_.emplace(std::move(created->watcher));
    receiver_.emplace(std::move(created->receiver));
  }

  void watch(fs::path const& path, RecursiveMode mode) {
    auto watched = watcher_->watch(path, mode);
    ASSERT_TRUE(watched) << watched.error();
  }

  // The changes made so far are read at the clock's time, then `duration` passes and what
  // fell due meanwhile is delivered.
  void pass(std::chrono::milliseconds duration) {
    // Without this first sync, a change made at 0ms could be read only after the clock had moved
    // to 150ms, and its quiet time would then count from there.
    watcher_->sync();
    clock_.advance(duration);
    watcher_->sync();
  }

  // The batches delivered so far; error batches fail the test.
  std::vector<Timed> collect() {
    std::vector<Timed> batches;
    // A zero wait returns an empty optional once nothing is queued, which ends the loop without
    // blocking. Inside it, each batch holds either events or a list of errors.
    while (auto batch = receiver_->receive_for(0ms)) {
      if (!batch->has_value()) {
        ADD_FAILURE() << "unexpected error batch: " << batch->error().front();
        continue;
      }
      // The time is taken on collection, not on delivery: a batch left queued across a later pass
      // gets the later time, so tests that check arrival collect after each pass.
      batches.push_back(Timed{std::move(**batch), clock_.now()});
    }
    return batches;
  }

  // The batches of everything changed so far, once it has been quiet for the debounce.
  std::vector<Timed> collect_once_quiet() {
    // Waits the default 150ms whatever start was given, so a test with a longer debounce has to
    // pass its own time first.
    pass(kDebounce);
    return collect();
  }

  static std::vector<FileEvent> flatten(std::vector<Timed> const& batches) {
    std::vector<FileEvent> events;
    for (auto const& batch : batches)
      events.insert(events.end(), batch.events.begin(), batch.events.end());
    return events;
  }

  static bool mentions(std::vector<FileEvent> const& events, fs::path const& path) {
    return std::ranges::any_of(events, [&](FileEvent const& event) { return event.path == path; });
  }

  process::testing::TemporaryFolder folder_;
  fs::path root() const { return folder_.path(); }
  // Declared before the watcher that is created with it, so it is destroyed after the watcher.
  runtime::ManualClock clock_;
  std::optional<FileWatcher> watcher_;
  std::optional<WatchReceiver> receiver_;
};

TEST_F(FileWatcherTest, reports_a_burst_of_changes_to_one_path_once_after_it_has_been_quiet) {
  fs::path const file = root() / "notes.txt";
  write_file(file, "start");
  start();
  watch(root(), RecursiveMode::non_recursive);

  // Counted from the first append, the changes fall at 0, 30, 60, 90 and 120ms. No gap reaches
  // 150ms, so delivery is due at 270ms.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) pass(30ms);
    append_file(file, "x");
  }
  watcher_->sync();
  auto const last_change = clock_.now();
  // Stops at 269ms, one step short of the deadline; the extra 1ms below then pins the boundary
  // from both sides.
  pass(kDebounce - 1ms);
  EXPECT_TRUE(collect().empty()) << "delivered before the path was quiet for the debounce";
  pass(1ms);
  auto const batches = collect();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].events, (std::vector<FileEvent>{{file, FileEventKind::modified}}));
  EXPECT_EQ(batches[0].arrived - last_change, kDebounce);
}

TEST_F(FileWatcherTest, a_maximum_delay_delivers_a_path_that_keeps_changing) {
  fs::path const file = root() / "session.jsonl";
  write_file(file, "");
  // The quiet time alone would hold the file for far longer than the test runs.
  constexpr auto max_delay = 150ms;
  start(10s, std::nullopt, max_delay);
  watch(root(), RecursiveMode::non_recursive);

  auto const first_change = clock_.now();
  std::vector<Timed> batches;
  // The cap of 20 steps covers 400ms, far less than the 10s debounce, so a batch can only come
  // from the maximum delay, and the loop ends even if none does.
  for (int step = 0; step < 20 && batches.empty(); ++step) {
    append_file(file, "{}\n");
    pass(20ms);
    batches = collect();
  }
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].events, (std::vector<FileEvent>{{file, FileEventKind::modified}}));
  // Time moves in 20ms steps, so a delivery due at 150ms is seen at 160ms; the check allows one
  // step of lateness instead of asking for equality.
  EXPECT_GE(batches[0].arrived - first_change, max_delay);
  EXPECT_LT(batches[0].arrived - first_change, max_delay + 20ms);
}

TEST_F(FileWatcherTest, reports_each_kind_of_change) {
  fs::path const kept = root() / "kept.txt";
  fs::path const doomed = root() / "doomed.txt";
  fs::path const old_name = root() / "old.txt";
  fs::path const new_name = root() / "new.txt";
  write_file(kept, "a");
  write_file(doomed, "a");
  write_file(old_name, "a");
  start();
  watch(root(), RecursiveMode::non_recursive);

  fs::path const fresh = root() / "fresh.txt";
  write_file(fresh, "new");
  // Both writes to the new file happen before the watcher is synced, and they are expected to
  // merge into a single created event.
  append_file(fresh, " and changed");
  append_file(kept, "b");
  fs::remove(doomed);
  fs::rename(old_name, new_name);

  auto events = flatten(collect_once_quiet());
  // Sorting by path keeps the check independent of the order of delivery. The rename counts as two
  // events, one under each name.
  std::ranges::sort(events, {}, [](FileEvent const& event) { return event.path; });
  EXPECT_EQ(events, (std::vector<FileEvent>{{doomed, FileEventKind::removed},
                                            {fresh, FileEventKind::created},
                                            {kept, FileEventKind::modified},
                                            {new_name, FileEventKind::renamed_to},
                                            {old_name, FileEventKind::renamed_from}}));
}

TEST_F(FileWatcherTest, delivers_a_quiet_path_while_another_keeps_changing) {
  fs::path const busy = root() / "busy.txt";
  fs::path const quiet = root() / "quiet.txt";
  constexpr auto debounce = 300ms;
  start(debounce);
  watch(root(), RecursiveMode::non_recursive);

  write_file(quiet, "once");
  auto const written = clock_.now();
  std::optional<std::chrono::milliseconds> quiet_seen;
  // Runs to 1200ms in 20ms steps. As 300 is a multiple of 20, the quiet file's deadline falls
  // exactly on a step, which the equality check below relies on.
  for (auto step = 0ms; step < 4 * debounce; step += 20ms) {
    append_file(busy, "x");
    pass(20ms);
    for (auto const& batch : collect()) {
      EXPECT_FALSE(mentions(batch.events, busy)) << "a path that never went quiet was delivered";
      if (mentions(batch.events, quiet)) quiet_seen = batch.arrived;
    }
  }
  ASSERT_TRUE(quiet_seen.has_value());
  EXPECT_EQ(*quiet_seen - written, debounce);
  // The last append was at 1180ms and the clock stands at 1200ms, so this reaches 1500ms, past the
  // busy file's deadline of 1480ms. The batch stays queued until the collect in the next line.
  pass(debounce);
  EXPECT_TRUE(mentions(flatten(collect_once_quiet()), busy));
}

TEST_F(FileWatcherTest, with_a_tick_paths_that_fall_due_between_deliveries_leave_together) {
  start(50ms, 2s);
  watch(root(), RecursiveMode::non_recursive);

  write_file(root() / "a.txt", "a");
  pass(50ms);
  auto first = collect();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].events, (std::vector<FileEvent>{{root() / "a.txt", FileEventKind::created}}));

  for (char const* name : {"b.txt", "c.txt", "d.txt"}) write_file(root() / name, "x");
  pass(50ms);
  EXPECT_TRUE(collect().empty()) << "due, but held back until a tick after the first delivery";
  // The first batch left at 50ms and the three new files were due at 100ms; this moves the clock
  // to 2050ms, one full tick after that first delivery.
  pass(2s - 50ms);
  auto second = collect();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].arrived - first[0].arrived, 2s);
  EXPECT_EQ(second[0].events, (std::vector<FileEvent>{{root() / "b.txt", FileEventKind::created},
                                                      {root() / "c.txt", FileEventKind::created},
                                                      {root() / "d.txt", FileEventKind::created}}));
}

TEST_F(FileWatcherTest, non_recursive_watch_ignores_changes_inside_subfolders) {
  // Made before the watch starts, so that its own creation is not among the events.
  fs::create_directory(root() / "sub");
  start();
  watch(root(), RecursiveMode::non_recursive);

  write_file(root() / "sub" / "inner.txt", "x");
  EXPECT_TRUE(collect_once_quiet().empty());
}

TEST_F(FileWatcherTest, recursive_watch_follows_existing_and_new_subfolders) {
  fs::create_directories(root() / "old" / "deep");
  start();
  watch(root(), RecursiveMode::recursive);

  fs::path const in_old = root() / "old" / "deep" / "a.txt";
  write_file(in_old, "x");
  // A whole tree made at once: its inner folders exist before their watches can.
  fs::create_directories(root() / "new" / "b" / "c");
  fs::path const in_new = root() / "new" / "b" / "c" / "b.txt";
  write_file(in_new, "x");
  auto const first = flatten(collect_once_quiet());
  EXPECT_TRUE(mentions(first, in_old));
  EXPECT_TRUE(mentions(first, root() / "new"));
  EXPECT_TRUE(mentions(first, in_new));

  // The new folders are watched now, not just listed once.
  fs::path const later = root() / "new" / "b" / "c" / "later.txt";
  write_file(later, "x");
  // Equality, unlike the looser checks above, also shows that nothing from the first round is
  // delivered again.
  EXPECT_EQ(flatten(collect_once_quiet()), (std::vector<FileEvent>{{later, FileEventKind::created}}));
}

TEST_F(FileWatcherTest, recursive_watch_follows_folders_moved_in_and_forgets_folders_moved_out) {
  fs::path const outside = root() / "outside";
  fs::path const watched = root() / "watched";
  fs::create_directories(outside / "incoming");
  fs::create_directories(watched / "leaving");
  start();
  watch(watched, RecursiveMode::recursive);

  fs::rename(outside / "incoming", watched / "incoming");
  fs::rename(watched / "leaving", outside / "leaving");
  // Each rename has only one end inside the watched folder, so each gives one event instead of a
  // pair.
  EXPECT_EQ(flatten(collect_once_quiet()).size(), 2u);

  fs::path const arrived = watched / "incoming" / "a.txt";
  write_file(arrived, "x");
  // If the folder that left were still being followed, this write would add a second event to the
  // one expected below.
  write_file(outside / "leaving" / "b.txt", "x");
  EXPECT_EQ(flatten(collect_once_quiet()), (std::vector<FileEvent>{{arrived, FileEventKind::created}}));
}

TEST_F(FileWatcherTest, reports_paths_under_the_folder_as_it_was_given) {
  start();
  // Paths compare element by element, so the expected path can be written without the trailing
  // slash given here.
  watch(root().string() + "/", RecursiveMode::non_recursive);
  write_file(root() / "a.txt", "x");
  EXPECT_EQ(flatten(collect_once_quiet()),
            (std::vector<FileEvent>{{root() / "a.txt", FileEventKind::created}}));
}

// A chain of folders nested deeper than any path the kernel takes by name; made and removed
// relative to their parents, since no path can name the deepest ones.
class DeepFolders {
 public:
  DeepFolders(fs::path const& root, int depth) {
    folders_.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth && folders_.back() >= 0; ++i) {
      // A failed mkdirat adds no entry. A folder that was made but could not be opened is still
      // recorded, as -1, so that the destructor removes it.
      if (::mkdirat(folders_.back(), name_.c_str(), 0700) != 0) break;
      folders_.push_back(
          ::openat(folders_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  ~DeepFolders() {
    // Goes from the deepest folder up, because only an empty folder can be removed, and its
    // parent's descriptor must still be open for that. Index 0 is the caller's root, which is
    // closed but not removed.
    for (std::size_t i = folders_.size() - 1; i > 0; --i) {
      if (folders_[i] >= 0) ::close(folders_[i]);
      ::unlinkat(folders_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    if (folders_[0] >= 0) ::close(folders_[0]);
  }
  std::size_t made() const { return folders_.size() - 1; }

 private:
  // One name of 200 characters is within Linux's limit of 255, but 24 levels with their separators
  // add 24 × 201 = 4824 characters, more than the 4096 a path may have.
  std::string const name_ = std::string(200, 'd');
  std::vector<int> folders_;
};

TEST_F(FileWatcherTest, reports_a_new_folder_it_cannot_watch_as_an_error_batch) {
  start();
  watch(root(), RecursiveMode::recursive);
  DeepFolders deep(root(), 24);
  ASSERT_EQ(deep.made(), 24u);

  std::vector<std::string> errors;
  std::size_t change_batches = 0;
  pass(kDebounce);
  // Drains the receiver by hand, since collect would turn the expected error batches into test
  // failures.
  while (auto batch = receiver_->receive_for(0ms)) {
    if (batch->has_value())
      ++change_batches;
    else
      errors.insert(errors.end(), batch->error().begin(), batch->error().end());
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find(": File name too long"), std::string::npos) << errors.front();
  // The folders it could watch were still reported.
  EXPECT_GT(change_batches, 0u);
}

TEST_F(FileWatcherTest, refuses_a_missing_folder_with_its_path) {
  start();
  fs::path const missing = root() / "missing";
  // Calls the watcher directly because the fixture's watch asserts success.
  auto watched = watcher_->watch(missing, RecursiveMode::recursive);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), missing.string() + ": No such file or directory");
}

TEST_F(FileWatcherTest, dropping_the_watcher_closes_the_channel_promptly) {
  start(10s);
  watch(root(), RecursiveMode::non_recursive);
  write_file(root() / "pending.txt", "never delivered");
  watcher_->sync();

  // The clock never reaches the pending change's delivery: only the drop can end the receive.
  std::optional<std::optional<WatchBatch>> received;
  std::thread consumer([&] { received = receiver_->receive(); });
  watcher_.reset();
  // Joining first makes it sound to read what the other thread stored.
  consumer.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->has_value());
  EXPECT_TRUE(receiver_->closed());
}

TEST_F(FileWatcherTest, a_stop_request_ends_a_blocked_receive) {
  start();
  watch(root(), RecursiveMode::non_recursive);
  std::stop_source stop;
  std::optional<std::optional<WatchBatch>> received;
  std::thread consumer([&] { received = receiver_->receive(stop.get_token()); });
  // Real time, since the manual clock does not move the thread: it gives the consumer a chance to
  // block in receive before the stop.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  consumer.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->has_value());
  // The watcher is still alive, so a stop ends just this receive and leaves the channel open,
  // unlike dropping the watcher.
  EXPECT_FALSE(receiver_->closed());
}

}  // namespace
}  // namespace quillop::fs::file_watcher_tests
