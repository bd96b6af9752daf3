#include "fs/file_watcher.hpp"

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace quillop::fs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

void write_file(fs::path const& path, std::string const& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void append_file(fs::path const& path, std::string const& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

struct Timed {
  std::vector<FileEvent> events;
  SteadyClock::time_point arrived;
};

class FileWatcherTest : public ::testing::Test {
 protected:
  // Long enough for a test's own steps to fall inside one window, short enough to stay fast.
  static constexpr std::chrono::milliseconds kDebounce = 150ms;

  void start(std::chrono::milliseconds debounce = kDebounce,
             std::optional<std::chrono::milliseconds> tick = std::nullopt,
             std::optional<std::chrono::milliseconds> max_delay = std::nullopt) {
    auto created = FileWatcher::create(debounce, tick, max_delay);
    ASSERT_TRUE(created) << created.error();
    watcher_.emplace(std::move(created->watcher));
    receiver_.emplace(std::move(created->receiver));
  }

  void watch(fs::path const& path, RecursiveMode mode) {
    auto watched = watcher_->watch(path, mode);
    ASSERT_TRUE(watched) << watched.error();
  }

  // Every change batch until nothing more comes for `quiet`; error batches fail the test.
  std::vector<Timed> collect(std::chrono::milliseconds quiet = 600ms) {
    std::vector<Timed> batches;
    while (auto batch = receiver_->receive_for(quiet)) {
      if (!batch->has_value()) {
        ADD_FAILURE() << "unexpected error batch: " << batch->error().front();
        continue;
      }
      batches.push_back(Timed{std::move(**batch), SteadyClock::now()});
    }
    return batches;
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
  std::optional<FileWatcher> watcher_;
  std::optional<WatchReceiver> receiver_;
};

TEST_F(FileWatcherTest, reports_a_burst_of_changes_to_one_path_once_after_it_has_been_quiet) {
  fs::path const file = root() / "notes.txt";
  write_file(file, "start");
  start();
  watch(root(), RecursiveMode::non_recursive);

  // Taken before each write: the change itself comes later, so this bounds it from below.
  SteadyClock::time_point last_change;
  for (int i = 0; i < 5; ++i) {
    last_change = SteadyClock::now();
    append_file(file, "x");
    std::this_thread::sleep_for(30ms);
  }
  auto const batches = collect();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].events, (std::vector<FileEvent>{{file, FileEventKind::modified}}));
  EXPECT_GE(batches[0].arrived - last_change, kDebounce);
}

TEST_F(FileWatcherTest, a_maximum_delay_delivers_a_path_that_keeps_changing) {
  fs::path const file = root() / "session.jsonl";
  write_file(file, "");
  // The quiet time alone would hold the file for far longer than the test runs.
  constexpr auto max_delay = 150ms;
  start(10s, std::nullopt, max_delay);
  watch(root(), RecursiveMode::non_recursive);

  auto const first_change = SteadyClock::now();
  std::optional<WatchBatch> batch;
  while (!batch && SteadyClock::now() - first_change < 5s) {
    append_file(file, "{}\n");
    batch = receiver_->receive_for(20ms);
  }
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->has_value());
  EXPECT_EQ(**batch, (std::vector<FileEvent>{{file, FileEventKind::modified}}));
  EXPECT_GE(SteadyClock::now() - first_change, max_delay);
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
  append_file(fresh, " and changed");
  append_file(kept, "b");
  fs::remove(doomed);
  fs::rename(old_name, new_name);

  auto events = flatten(collect());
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
  // Longer than usual: a scheduling pause longer than this would let the busy path go quiet.
  constexpr auto debounce = 300ms;
  start(debounce);
  watch(root(), RecursiveMode::non_recursive);

  write_file(quiet, "once");
  std::optional<SteadyClock::time_point> quiet_seen;
  auto const until = SteadyClock::now() + 4 * debounce;
  while (SteadyClock::now() < until) {
    append_file(busy, "x");
    if (auto batch = receiver_->receive_for(20ms); batch && batch->has_value()) {
      EXPECT_FALSE(mentions(**batch, busy)) << "a path that never went quiet was delivered";
      if (mentions(**batch, quiet)) quiet_seen = SteadyClock::now();
    }
  }
  EXPECT_TRUE(quiet_seen.has_value());
  EXPECT_TRUE(mentions(flatten(collect()), busy));
}

TEST_F(FileWatcherTest, with_a_tick_paths_that_fall_due_between_deliveries_leave_together) {
  // The tick is long beside the test's own steps: the three writes after the first delivery
  // all fall due while the next delivery is held back.
  start(50ms, 2s);
  watch(root(), RecursiveMode::non_recursive);

  write_file(root() / "a.txt", "a");
  auto first = receiver_->receive_for(20s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, (std::vector<FileEvent>{{root() / "a.txt", FileEventKind::created}}));

  for (char const* name : {"b.txt", "c.txt", "d.txt"}) write_file(root() / name, "x");
  auto second = receiver_->receive_for(20s);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, (std::vector<FileEvent>{{root() / "b.txt", FileEventKind::created},
                                              {root() / "c.txt", FileEventKind::created},
                                              {root() / "d.txt", FileEventKind::created}}));
}

TEST_F(FileWatcherTest, non_recursive_watch_ignores_changes_inside_subfolders) {
  fs::create_directory(root() / "sub");
  start();
  watch(root(), RecursiveMode::non_recursive);

  write_file(root() / "sub" / "inner.txt", "x");
  EXPECT_TRUE(collect(400ms).empty());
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
  auto const first = flatten(collect());
  EXPECT_TRUE(mentions(first, in_old));
  EXPECT_TRUE(mentions(first, root() / "new"));
  EXPECT_TRUE(mentions(first, in_new));

  // The new folders are watched now, not just listed once.
  fs::path const later = root() / "new" / "b" / "c" / "later.txt";
  write_file(later, "x");
  EXPECT_EQ(flatten(collect()), (std::vector<FileEvent>{{later, FileEventKind::created}}));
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
  EXPECT_EQ(flatten(collect()).size(), 2u);

  fs::path const arrived = watched / "incoming" / "a.txt";
  write_file(arrived, "x");
  write_file(outside / "leaving" / "b.txt", "x");
  EXPECT_EQ(flatten(collect()), (std::vector<FileEvent>{{arrived, FileEventKind::created}}));
}

TEST_F(FileWatcherTest, reports_paths_under_the_folder_as_it_was_given) {
  start();
  watch(root().string() + "/", RecursiveMode::non_recursive);
  write_file(root() / "a.txt", "x");
  EXPECT_EQ(flatten(collect()),
            (std::vector<FileEvent>{{root() / "a.txt", FileEventKind::created}}));
}

// A chain of folders nested deeper than any path the kernel takes by name; made and removed
// relative to their parents, since no path can name the deepest ones.
class DeepFolders {
 public:
  DeepFolders(fs::path const& root, int depth) {
    folders_.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth && folders_.back() >= 0; ++i) {
      if (::mkdirat(folders_.back(), name_.c_str(), 0700) != 0) break;
      folders_.push_back(
          ::openat(folders_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  ~DeepFolders() {
    for (std::size_t i = folders_.size() - 1; i > 0; --i) {
      if (folders_[i] >= 0) ::close(folders_[i]);
      ::unlinkat(folders_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    if (folders_[0] >= 0) ::close(folders_[0]);
  }
  std::size_t made() const { return folders_.size() - 1; }

 private:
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
  while (auto batch = receiver_->receive_for(600ms)) {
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
  auto watched = watcher_->watch(missing, RecursiveMode::recursive);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), missing.string() + ": No such file or directory");
}

TEST_F(FileWatcherTest, dropping_the_watcher_closes_the_channel_promptly) {
  start(10s);
  watch(root(), RecursiveMode::non_recursive);
  write_file(root() / "pending.txt", "never delivered");
  std::this_thread::sleep_for(50ms);

  std::optional<std::optional<WatchBatch>> received;
  std::thread consumer([&] { received = receiver_->receive(); });
  auto const begun = SteadyClock::now();
  watcher_.reset();
  consumer.join();
  EXPECT_LT(SteadyClock::now() - begun, 1s);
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
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  consumer.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->has_value());
  EXPECT_FALSE(receiver_->closed());
}

}  // namespace
}  // namespace quillop::fs
