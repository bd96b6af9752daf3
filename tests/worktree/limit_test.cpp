/*
 * Exercises the automatic cleanup of session worktrees and the reconcile step at startup against
 * real repositories. Worktrees are made one manual second apart, so their age order is known, and
 * the limit is set through `config.json` in the test's own data folder. The tests then compare the
 * registry, the log lines and the folders on disk with what the run should have left. Where
 * nothing may be written, they also compare the registry file's inode and modification time, since
 * equal bytes alone would not reveal a rewrite.
 */
#include "worktree/limit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "worktree/create.hpp"
#include "worktree/git_repo_support.hpp"

namespace quillop::worktree {
namespace {

namespace stdfs = std::filesystem;
using test_support::git_in;

class LimitTest : public test_support::GitRepoTest {
 protected:
  // `count` session (or task) worktrees of `repo`, oldest first.
  std::vector<WorktreeRecord> make_worktrees(stdfs::path const& repo, int count, std::string const& prefix,
                                             std::string const& purpose = "session") {
    std::vector<WorktreeRecord> made;
    for (int index = 0; index < count; ++index) {
      // Without this step the records could share a timestamp, and "oldest" would be decided by id
      // instead of by the order of creation.
      clock_.advance(std::chrono::seconds(1));
      // Numbering restarts at 0 on each call, so calls for the same repository need different
      // prefixes to get different branch names.
      auto record = create_worktree_locked(git_, repo.string(), prefix + std::to_string(index), purpose);
      EXPECT_TRUE(record.has_value()) << record.error();
      if (record) made.push_back(*record);
    }
    return made;
  }
  void set_limit(int limit) {
    // The whole config file is replaced, so a later call simply overrides the earlier limit.
    test_support::write_file(data_folder() / "config.json", "{\"worktreeMaxCount\":" + std::to_string(limit) + "}");
  }
  std::vector<std::string> registered_ids() const {
    std::vector<std::string> ids;
    for (auto const& record : load_registry()) ids.push_back(record.id);
    return ids;
  }
  // Passing `from` skips the oldest records: for 16 records and `from` 1 the result holds the 15
  // that should survive.
  static std::vector<std::string> ids_of(std::vector<WorktreeRecord> const& records, std::size_t from = 0) {
    std::vector<std::string> ids;
    for (std::size_t index = from; index < records.size(); ++index) ids.push_back(records[index].id);
    return ids;
  }
};

TEST_F(LimitTest, sixteen_sessions_lose_the_oldest_and_keep_its_branch) {
  auto const repo = make_repo("project");
  // No config file is written here, so the default limit of 15 applies and 16 sessions are one too
  // many.
  auto const made = make_worktrees(repo, 16, "s");
  test_support::LogCapture log;
  enforce_limit_locked(git_);
  EXPECT_EQ(registered_ids(), ids_of(made, 1));
  EXPECT_TRUE(log.contains("[worktree] auto-cleanup removed " + made[0].id + " (max=15)"));
  EXPECT_EQ(log.level_of("[worktree] auto-cleanup removed"), log::LogLevel::info);
  EXPECT_FALSE(stdfs::exists(made[0].path));
  // Git marks a branch that is checked out in another worktree with a plus sign, so the bare name
  // shows both that the branch survived and that no worktree holds it any more.
  EXPECT_EQ(git_in(repo, {"branch", "--list", "s0"}), "s0");
}

TEST_F(LimitTest, counts_session_worktrees_of_every_repository_and_only_those) {
  struct Case {
    char const* name;
    int limit;
    int sessions_a;
    int sessions_b;
    int tasks;
    std::size_t removed;  // the oldest this many sessions go
  };
  // The excess is sessions minus limit: 5 against 2 removes 3, and 2 + 2 against 3 removes 1. A
  // limit of 0 removes nothing, so it switches the cleanup off rather than emptying the registry.
  // In the last case three tasks stand beside one session, and the count of 1 still fits the
  // limit.
  Case const cases[] = {
      {"max 2 of five", 2, 5, 0, 0, 3},
      {"max 0", 0, 3, 0, 0, 0},
      {"across repositories", 3, 2, 2, 0, 1},
      {"tasks are not counted", 1, 1, 0, 3, 0},
  };
  int round = 0;
  for (auto const& each : cases) {
    SCOPED_TRACE(each.name);
    ++round;
    // Emptying the registry keeps the previous round's records out of the count; the numbered
    // repository names avoid its leftover folders.
    save_registry({});
    auto const a = make_repo("a" + std::to_string(round));
    auto const b = make_repo("b" + std::to_string(round));
    std::vector<WorktreeRecord> sessions;
    // Interleaved, so the oldest lie in both repositories.
    for (int index = 0; index < std::max(each.sessions_a, each.sessions_b); ++index) {
      if (index < each.sessions_a) for (auto& r : make_worktrees(a, 1, "a" + std::to_string(index) + "-")) sessions.push_back(r);
      if (index < each.sessions_b) for (auto& r : make_worktrees(b, 1, "b" + std::to_string(index) + "-")) sessions.push_back(r);
    }
    auto const tasks = make_worktrees(a, each.tasks, "t", "task");
    set_limit(each.limit);
    enforce_limit_locked(git_);
    // This list is what the registry really holds after the cleanup, while `wanted` is worked out
    // from the case. Both are sorted because only membership matters here, not order.
    std::vector<std::string> expected;
    for (auto const& record : load_registry()) expected.push_back(record.id);
    auto wanted = ids_of(sessions, each.removed);
    for (auto const& task : tasks) wanted.push_back(task.id);
    std::sort(wanted.begin(), wanted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, wanted);
  }
}

TEST_F(LimitTest, ties_go_to_the_smaller_id_and_a_dirty_oldest_is_skipped_not_replaced) {
  auto const repo = make_repo("project");
  auto made = make_worktrees(repo, 3, "s");
  // All three made in the same instant: the id decides.
  auto records = load_registry();
  // Equal timestamps take age out of the choice, so the id alone can decide which record goes.
  for (auto& record : records) record.last_active_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(save_registry(records).has_value());
  // `smallest` is a copy of the id, not a reference into `records`.
  auto smallest = std::min_element(records.begin(), records.end(),
                                   [](auto const& x, auto const& y) { return x.id < y.id; })->id;
  set_limit(2);
  {
    test_support::LogCapture log;
    enforce_limit_locked(git_);
    EXPECT_TRUE(log.contains("[worktree] auto-cleanup removed " + smallest + " (max=2)"));
    EXPECT_EQ(registered_ids().size(), 2u);
  }
  set_limit(1);
  // Two records remain with the same timestamp, so after sorting by id the first one is the next
  // candidate. Making exactly that one dirty shows that the cleanup does not turn to the clean
  // second record, even though the registry stays above the limit of 1.
  auto left = load_registry();
  std::sort(left.begin(), left.end(), [](auto const& x, auto const& y) { return x.id < y.id; });
  test_support::write_file(stdfs::path(left[0].path) / "untracked.txt", "dirty\n");
  {
    test_support::LogCapture log;
    enforce_limit_locked(git_);
    EXPECT_TRUE(log.contains("[worktree] auto-cleanup skipped " + left[0].id +
                             " (worktree 存在未提交改动，请确认后强制删除)"));
    EXPECT_EQ(log.level_of("[worktree] auto-cleanup skipped"), log::LogLevel::warn);
    EXPECT_EQ(log.count("[worktree] auto-cleanup removed"), 0u);
    EXPECT_EQ(registered_ids().size(), 2u);
  }
}

// Identifies one particular writing of a file. Replacing the file by a rename brings another
// inode, and writing in place moves the modification time, so a save shows up even when the bytes
// come out the same.
struct FileStamp {
  ino_t inode;
  timespec modified;
};
FileStamp stamp_of(stdfs::path const& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return {info.st_ino, info.st_mtim};
}
bool same(FileStamp const& a, FileStamp const& b) {
  return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

TEST_F(LimitTest, startup_reconcile_drops_records_of_a_deleted_repository_only) {
  auto const kept_repo = make_repo("kept");
  auto const gone_repo = make_repo("gone");
  auto const kept = make_worktrees(kept_repo, 1, "k");
  auto const gone = make_worktrees(gone_repo, 1, "g");
  // A worktree folder deleted by hand stays listed, since creation locked it.
  auto const by_hand = make_worktrees(kept_repo, 1, "h");
  stdfs::remove_all(by_hand[0].path);
  // Only the repository goes; the worktree made from it lies outside that folder and stays on
  // disk.
  stdfs::remove_all(gone_repo);
  test_support::LogCapture log;
  startup_reconcile_locked(git_);
  // Both surviving records belong to the repository that still exists, and they keep their order
  // in the file.
  EXPECT_EQ(registered_ids(), (std::vector<std::string>{kept[0].id, by_hand[0].id}));
  EXPECT_TRUE(log.contains("[worktree] reconcile: dropping vanished record " + gone[0].id));
  EXPECT_TRUE(log.contains("[worktree] startup reconcile dropped 1 orphan record(s)"));
  // Reconciling drops the record but does not delete the worktree folder, so work left in it is
  // not lost.
  EXPECT_TRUE(stdfs::exists(gone[0].path));
}

TEST_F(LimitTest, startup_reconcile_leaves_the_file_alone_when_nothing_drops_or_git_is_missing) {
  auto const repo = make_repo("project");
  make_worktrees(repo, 2, "s");
  auto const bytes = test_support::read_file(registry_file());
  auto const before = stamp_of(registry_file());
  struct Case {
    char const* name;
    std::string program;
  };
  // A program that cannot be started says nothing about which worktrees exist, so the second case
  // must drop no records, just like the first.
  Case const cases[] = {{"nothing to drop", "git"}, {"git missing", (scratch_.path() / "no-git").string()}};
  for (auto const& each : cases) {
    SCOPED_TRACE(each.name);
    git_.program = each.program;
    test_support::LogCapture log;
    startup_reconcile_locked(git_);
    EXPECT_EQ(log.count("[worktree] startup reconcile"), 0u);
    EXPECT_EQ(log.count("dropping vanished record"), 0u);
    EXPECT_EQ(test_support::read_file(registry_file()), bytes);
    EXPECT_TRUE(same(stamp_of(registry_file()), before));
  }
}

TEST_F(LimitTest, twenty_task_worktrees_are_never_removed) {
  // The records are written straight to the registry with paths that need not exist, because tasks
  // are passed over before their folders matter. Twenty of them against a limit of 1 would
  // otherwise lose nineteen.
  std::vector<WorktreeRecord> tasks;
  for (int index = 0; index < 20; ++index)
    tasks.push_back(WorktreeRecord{.id = "wt_task" + std::to_string(index), .repo_root = "/nowhere",
                                   .source_workspace = "/nowhere", .path = "/nowhere/" + std::to_string(index),
                                   .branch = "b", .base_branch = "main", .base_commit = "c", .purpose = "task",
                                   .created_at = "t", .last_active_at = "t"});
  ASSERT_TRUE(save_registry(tasks).has_value());
  set_limit(1);
  auto const before = stamp_of(registry_file());
  enforce_limit_locked(git_);
  EXPECT_EQ(load_registry(), tasks);
  EXPECT_TRUE(same(stamp_of(registry_file()), before));
}

}  // namespace
}  // namespace quillop::worktree
