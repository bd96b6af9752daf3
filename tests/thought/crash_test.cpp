// A store killed while it links tasks: a child process makes 500 links spread over a few
// thoughts, the parent kills it with SIGKILL after a seeded number of file events in the
// month folder (so a kill lands in any phase of a write), reopens the store, checks that
// every thought still loads with every link the child reported, and lets the next child go
// on from there.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/crash_round.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "thought/thought_store.hpp"

namespace quillop::thought {
namespace {

namespace stdfs = std::filesystem;

constexpr int kLinks = 500;
constexpr int kThoughts = 7;
constexpr unsigned kSeed = 20261217;

std::string thought_id(int index) {
  return "0a1b2c3d-0000-4000-8000-0000000000" + std::to_string(10 + index);
}
std::string task_id(int link) {
  return "task-" + std::to_string(link);
}

struct CrashStore {
  runtime::Runtime runtime{
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2, .name = "crash"}};
  std::shared_ptr<ThoughtStore> store;

  explicit CrashStore(stdfs::path const& root)
      : store(ThoughtStore::open(root, ThoughtStoreContext{.runtime = &runtime})) {}
  ~CrashStore() {
    store.reset();
    runtime.stop();
  }
  std::vector<Thought> all() {
    return runtime.block_on(store->list({.archived = ThoughtArchiveFilter::all}));
  }
};

// Links from `first` on, each reported with one byte on `report`. Never returns.
[[noreturn]] void run_crash_child(stdfs::path const& root, int first, int report) {
  CrashStore open(root);
  for (int link = first; link < kLinks; ++link) {
    auto linked =
        open.runtime.block_on(open.store->link_task(thought_id(link % kThoughts), task_id(link)));
    if (!linked) ::_exit(4);
    char const done = 1;
    if (::write(report, &done, 1) != 1) ::_exit(5);
  }
  ::_exit(0);
}

// Forks a child from link `first`; kills it once `kill_after` file events of `folder` have
// been seen (none: lets it finish). Answers how many links it reported.
int run_crash_round(stdfs::path const& root, stdfs::path const& folder, int first,
                    std::optional<int> kill_after) {
  test_support::FolderEvents const watch(folder);
  int const reported = test_support::run_crash_round(
      [&](int report) { run_crash_child(root, first, report); },
      watch.events(), kill_after);
  return reported;
}

TEST(ThoughtStoreCrash, every_thought_loads_with_every_reported_link_after_each_kill) {
  test_support::ScratchDir scratch;
  auto const root = scratch.path() / "thoughts";
  auto const month = root / "2023-11";
  stdfs::create_directories(month);
  for (int i = 0; i < kThoughts; ++i) {
    Thought thought;
    thought.id = thought_id(i);
    thought.content = "Thought " + std::to_string(i) + " #crash";
    thought.tags = {"crash"};
    thought.created_at = thought.updated_at = 1700000000000 + i;
    ASSERT_TRUE(
        ThoughtStore::write_atomic(month / (thought.id + ".md"), serialize_thought(thought)));
  }

  std::mt19937 kills(kSeed);
  int done = 0;
  int rounds = 0;
  int interrupted = 0;  // kills that stopped a child before its last link
  while (done < kLinks) {
    std::optional<int> kill_after;
    // Eight kills at seeded points (a link is a handful of file events), then the rest to the end.
    if (rounds < 8) kill_after = 1 + static_cast<int>(kills() % 400);
    done += run_crash_round(root, month, done, kill_after);
    ++rounds;
    if (kill_after && done < kLinks) ++interrupted;
    if (::testing::Test::HasFailure()) return;

    test_support::LogCapture log;
    CrashStore reopened(root);
    EXPECT_FALSE(log.contains("[thought] skipped malformed file")) << "after round " << rounds;
    auto const thoughts = reopened.all();
    ASSERT_EQ(thoughts.size(), static_cast<std::size_t>(kThoughts)) << "after round " << rounds;
    for (auto const& thought : thoughts) {
      int const index = std::stoi(thought.id.substr(thought.id.size() - 2)) - 10;
      // Every reported link is there, in order; the one in flight at the kill may be too.
      std::vector<std::string> reported;
      for (int link = index; link < done; link += kThoughts) reported.push_back(task_id(link));
      auto const& held = thought.converted_task_ids;
      ASSERT_GE(held.size(), reported.size()) << thought.id << " after round " << rounds;
      ASSERT_LE(held.size(), reported.size() + 1) << thought.id << " after round " << rounds;
      EXPECT_TRUE(std::equal(reported.begin(), reported.end(), held.begin())) << thought.id;
      // The one link a kill may have caught between its rename and its report.
      if (held.size() > reported.size()) {
        EXPECT_EQ(index, done % kThoughts) << thought.id;
        EXPECT_EQ(held.back(), task_id(done)) << thought.id;
      }
    }
  }
  EXPECT_GE(interrupted, 8);
  CrashStore last(root);
  for (auto const& thought : last.all()) {
    int const index = std::stoi(thought.id.substr(thought.id.size() - 2)) - 10;
    std::vector<std::string> every;
    for (int link = index; link < kLinks; link += kThoughts) every.push_back(task_id(link));
    EXPECT_EQ(thought.converted_task_ids, every) << thought.id;
  }
}

}  // namespace
}  // namespace quillop::thought
