/*
 * Drives removal, merge, status and diff of worktrees end to end, with real repositories and a
 * real registry file. A typical test makes a repository, adds a worktree through the same creation
 * code the program uses, changes one of the two trees, and runs the operation by record id. It
 * then asks git, the file system and the registry separately, since an operation can succeed in
 * one and leave the others behind. Refusals are checked by their exact text and, for removal, by
 * an unchanged registry file.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "text/utf8.hpp"
#include "worktree/create.hpp"
#include "worktree/diff.hpp"
#include "worktree/git_repo_support.hpp"
#include "worktree/merge.hpp"
#include "worktree/registry.hpp"
#include "worktree/remove.hpp"
#include "worktree/status.hpp"

namespace quillop::worktree {
namespace {

namespace stdfs = std::filesystem;
using test_support::git_in;

class OperationsTest : public test_support::GitRepoTest {
 protected:
  WorktreeRecord make_worktree(stdfs::path const& repo, std::string const& branch) {
    // Each worktree gets its own creation time, since the manual clock does not move by itself.
    clock_.advance(std::chrono::milliseconds(1500));
    auto made = create_worktree_locked(git_, repo.string(), branch, "session");
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    // After a failed creation the test is already marked as failed, and the empty record only lets
    // it run on.
    return made ? *made : WorktreeRecord{};
  }
  // Commits `content` to `file` inside the worktree.
  void commit_in(WorktreeRecord const& record, std::string const& file, std::string const& content) {
    commit_file(record.path, file, content);
  }
  bool git_lists(stdfs::path const& repo, std::string const& folder) {
    // The newline at the end of the search text matters: without it, a folder ending in "b" would
    // also match one ending in "b2".
    return git_in(repo, {"worktree", "list", "--porcelain"}).find("worktree " + folder + "\n") != std::string::npos;
  }
};

TEST_F(OperationsTest, removal_refuses_an_unknown_id_and_a_dirty_folder_unless_forced) {
  auto const repo = make_repo("project");
  auto const record = make_worktree(repo, "dirty");
  // The bytes are kept so that both refusals below can be shown to leave the registry untouched.
  auto const before = test_support::read_file(registry_file());
  EXPECT_EQ(remove_worktree_locked(git_, "wt_00000000", Force::no, DeleteBranch::no).error(), "worktree 记录不存在");

  test_support::write_file(stdfs::path(record.path) / "edited.txt", "x");
  EXPECT_EQ(remove_worktree_locked(git_, record.id, Force::no, DeleteBranch::no).error(),
            "worktree 存在未提交改动，请确认后强制删除");
  EXPECT_TRUE(stdfs::exists(stdfs::path(record.path) / "edited.txt"));
  EXPECT_EQ(test_support::read_file(registry_file()), before);

  test_support::LogCapture log;
  ASSERT_TRUE(remove_worktree_locked(git_, record.id, Force::yes, DeleteBranch::no));
  EXPECT_FALSE(stdfs::exists(record.path));
  EXPECT_FALSE(git_lists(repo, record.path));
  EXPECT_TRUE(load_registry().empty());
  EXPECT_TRUE(log.contains("[worktree] removed " + record.path + " (branch=dirty)"));
}

TEST_F(OperationsTest, a_folder_deleted_by_hand_is_forgotten_by_git_so_its_branch_can_be_added_again) {
  auto const repo = make_repo("project");
  auto const record = make_worktree(repo, "gone");
  // With the folder missing there are no changes left to protect, so the removal below goes
  // through without force.
  stdfs::remove_all(record.path);
  ASSERT_TRUE(remove_worktree_locked(git_, record.id, Force::no, DeleteBranch::no));
  // The worktree was locked at creation; only an unlock lets git's prune drop it.
  EXPECT_FALSE(git_lists(repo, record.path));
  EXPECT_TRUE(load_registry().empty());
  // Git refuses to add a branch that it still believes is checked out elsewhere, so this succeeds
  // only if the old entry is really gone.
  auto again = make_worktree(repo, "gone");
  EXPECT_EQ(again.path, record.path);
  EXPECT_TRUE(stdfs::exists(again.path));
}

TEST_F(OperationsTest, deleting_the_branch_keeps_an_unmerged_one_and_drops_a_merged_one) {
  auto const repo = make_repo("project");
  auto const unmerged = make_worktree(repo, "unmerged");
  // This commit exists only on the branch, which is what makes it unmerged. The other branch gets
  // no commit of its own, so its tip is already part of main and git agrees to delete it.
  commit_in(unmerged, "new.txt", "work");
  auto const merged = make_worktree(repo, "merged");
  test_support::LogCapture log;
  ASSERT_TRUE(remove_worktree_locked(git_, unmerged.id, Force::no, DeleteBranch::yes));
  ASSERT_TRUE(remove_worktree_locked(git_, merged.id, Force::no, DeleteBranch::yes));
  EXPECT_FALSE(stdfs::exists(unmerged.path));
  // `for-each-ref` sorts by ref name, so the two remaining branches can be compared as one string.
  auto const branches = git_in(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads"});
  EXPECT_EQ(branches, "main\nunmerged");
  auto const kept = log.starting_with("[worktree] kept branch unmerged (not fully merged or busy): ");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find("not fully merged"), std::string::npos) << kept[0];
  EXPECT_TRUE(log.contains("[worktree] deleted merged branch merged"));
}

TEST_F(OperationsTest, removal_drops_every_record_of_a_duplicated_id_and_keeps_the_others_in_order) {
  auto const repo = make_repo("project");
  auto const first = make_worktree(repo, "first");
  auto const second = make_worktree(repo, "second");
  // The copy has the same id but another branch, and it stands after `second` in the file.
  // Dropping only the first match would leave it behind.
  auto copy = first;
  copy.branch = "copy";
  ASSERT_TRUE(save_registry({first, second, copy}));
  ASSERT_TRUE(remove_worktree_locked(git_, first.id, Force::no, DeleteBranch::no));
  EXPECT_EQ(load_registry(), std::vector<WorktreeRecord>{second});
}

TEST_F(OperationsTest, merge_refuses_or_merges_as_the_main_tree_stands) {
  auto const repo = make_repo("project");
  auto const record = make_worktree(repo, "topic");
  commit_in(record, "topic.txt", "topic work");

  EXPECT_EQ(merge_worktree(git_, "wt_00000000"), (WorktreeMergeResult{false, "worktree 记录不存在"}));

  // An untracked file is enough to count as a change in the main tree. It is removed again
  // afterwards, so the next refusal comes from the branch check alone.
  test_support::write_file(repo / "untracked.txt", "x");
  EXPECT_EQ(merge_worktree(git_, record.id), (WorktreeMergeResult{false, "主工作区存在未提交改动，请先提交或暂存后再合并"}));
  stdfs::remove(repo / "untracked.txt");

  // The new branch points at the same commit as main, so the refusal depends on the branch name
  // and not on the content.
  git_in(repo, {"checkout", "-q", "-b", "other"});
  EXPECT_EQ(merge_worktree(git_, record.id),
            (WorktreeMergeResult{false, "主工作区当前在 other，请切换到基分支 main 后再合并"}));
  git_in(repo, {"checkout", "-q", "--detach"});
  // A detached HEAD has no branch name, which leaves the gap in the middle of the message.
  EXPECT_EQ(merge_worktree(git_, record.id), (WorktreeMergeResult{false, "主工作区当前在 ，请切换到基分支 main 后再合并"}));
  git_in(repo, {"checkout", "-q", "main"});

  auto const before = git_in(repo, {"rev-parse", "HEAD"});
  auto const merged = merge_worktree(git_, record.id);
  EXPECT_TRUE(merged.ok) << merged.message;
  // Main has not moved since the worktree was made, so git could have fast-forwarded. The two
  // parents, old main first and the worktree's tip second, prove that a merge commit was made
  // instead.
  EXPECT_EQ(git_in(repo, {"rev-parse", "HEAD^1"}), before);
  EXPECT_EQ(git_in(repo, {"rev-parse", "HEAD^2"}), git_in(record.path, {"rev-parse", "HEAD"}));
  // The worktree and its record stay.
  EXPECT_TRUE(stdfs::exists(record.path));
  EXPECT_EQ(load_registry().size(), 1u);
}

TEST_F(OperationsTest, a_conflicting_merge_is_aborted_and_leaves_the_main_tree_clean) {
  auto const repo = make_repo("project");
  auto const record = make_worktree(repo, "clash");
  commit_in(record, "shared.txt", "from the worktree");
  // Both sides add the same file with different content after the common commit, which git cannot
  // merge by itself.
  commit_file(repo, "shared.txt", "from main");
  auto const before = git_in(repo, {"rev-parse", "HEAD"});
  auto const merged = merge_worktree(git_, record.id);
  EXPECT_FALSE(merged.ok);
  EXPECT_TRUE(merged.message.starts_with("合并冲突已中止，请在 worktree 内解决冲突后重试: ")) << merged.message;
  EXPECT_EQ(git_in(repo, {"status", "--porcelain"}), "");
  // Git keeps `MERGE_HEAD` for as long as a merge is in progress, so its absence shows that the
  // merge was ended and not just left with clean files.
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(git_in(repo, {"rev-parse", "HEAD"}), before);
}

TEST_F(OperationsTest, status_tells_a_vanished_a_clean_and_a_dirty_folder_apart) {
  auto const repo = make_repo("project");
  auto const clean = make_worktree(repo, "clean");
  auto const dirty = make_worktree(repo, "dirty");
  auto const vanished = make_worktree(repo, "vanished");
  test_support::write_file(stdfs::path(dirty.path) / "new.txt", "x");
  stdfs::remove_all(vanished.path);
  struct Case {
    std::string id;
    WorktreeStatus status;
  };
  // The first flag says whether the folder is there and the second whether it has changes; a
  // vanished folder reports no changes and is not an error.
  for (auto const& c : {Case{clean.id, {true, false}}, Case{dirty.id, {true, true}}, Case{vanished.id, {false, false}}}) {
    auto status = worktree_status(git_, c.id);
    ASSERT_TRUE(status) << c.id;
    EXPECT_EQ(*status, c.status) << c.id;
  }
  EXPECT_EQ(worktree_status(git_, "wt_00000000").error(), "worktree 记录不存在");
}

TEST_F(OperationsTest, diff_shows_untracked_files_and_commits_against_the_base) {
  auto const repo = make_repo("project");
  auto const record = make_worktree(repo, "diffed");
  EXPECT_EQ(diff_worktree(git_, record.id), "");
  commit_in(record, "committed.txt", "committed line");
  // A plain `git diff` leaves untracked files out, so seeing this one as a new file shows that the
  // operation adds them itself.
  test_support::write_file(stdfs::path(record.path) / "untracked.txt", "untracked line\n");
  auto const diff = diff_worktree(git_, record.id);
  EXPECT_NE(diff.find("diff --git a/untracked.txt b/untracked.txt\nnew file mode"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+untracked line"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+committed line"), std::string::npos) << diff;
  EXPECT_EQ(diff_worktree(git_, "wt_00000000"), "worktree 记录不存在");
  // A base git cannot read gives no diff rather than an error.
  auto broken = record;
  broken.id = "wt_broken0";
  // The base has the shape of an option and names no commit. The record still points at the same
  // changed folder, so the empty answer comes from the base and not from a lack of changes.
  broken.base_commit = "--output=/dev/null";
  ASSERT_TRUE(save_registry({record, broken}));
  EXPECT_EQ(diff_worktree(git_, broken.id), "");
}

TEST_F(OperationsTest, a_long_diff_is_cut_at_300000_characters_never_inside_one) {
  auto const repo = make_repo("project");
  auto const record = make_worktree(repo, "long");
  std::string line;
  // Three bytes a character, so a cut by bytes would land inside one.
  for (int n = 0; n < 110'000; ++n) line += "\xe4\xb8\xad";
  std::string content;
  // Three lines of 110000 characters come to 330000, well over the limit. With its plus sign and
  // newline, a diff line takes 110002 characters, so the third starts soon after 220004 and the
  // cut at 300000 falls inside it. That is why the result must end in the repeated character.
  for (int n = 0; n < 3; ++n) content += line + "\n";
  test_support::write_file(stdfs::path(record.path) / "wide.txt", content);
  auto const diff = diff_worktree(git_, record.id);
  EXPECT_EQ(text::count_chars(diff), kDiffChars);
  EXPECT_TRUE(text::is_valid_utf8(diff));
  EXPECT_TRUE(diff.starts_with("diff --git a/wide.txt b/wide.txt")) << diff.substr(0, 200);
  EXPECT_TRUE(diff.ends_with("\xe4\xb8\xad"));
}

}  // namespace
}  // namespace quillop::worktree
