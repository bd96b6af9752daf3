/*
 * Runs worktree creation against real git repositories in a scratch folder and compares the
 * returned record with the disk, with git's own listing and with the saved registry. Every
 * creation goes through the fixture's create(), which first moves the test clock, because times
 * enter the record, its id and generated branch names. The failure tests take a snapshot of
 * folders and registry beforehand and expect both unchanged afterwards.
 */
#include "worktree/create.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "worktree/git_repo_support.hpp"

namespace quillop::worktree {
namespace {

namespace stdfs = std::filesystem;
using test_support::git_in;

class CreateTest : public test_support::GitRepoTest {
 protected:
  std::expected<WorktreeRecord, std::string> create(stdfs::path const& workspace, std::optional<std::string> branch,
                                                    std::string purpose = "session") {
    // Each creation at its own time, as in use.
    clock_.advance(std::chrono::milliseconds(1500));
    return create_worktree_locked(git_, workspace.string(), branch, purpose);
  }
  stdfs::path worktrees() const { return data_folder() / "worktrees"; }
  // Every path below the worktrees folder: what a creation left behind.
  std::vector<std::string> left_under_worktrees() const {
    // The error code keeps a missing worktrees folder from throwing: the iteration is then empty
    // and so is the list.
    std::vector<std::string> found;
    std::error_code error;
    for (auto const& entry : stdfs::recursive_directory_iterator(worktrees(), error))
      found.push_back(stdfs::relative(entry.path(), worktrees()).string());
    return found;
  }
};

TEST_F(CreateTest, makes_a_locked_worktree_on_a_new_branch_and_records_it) {
  auto const repo = make_repo("project");
  stdfs::create_directories(repo / "sub");
  test_support::LogCapture log;
  // Started from a subfolder on purpose: the record keeps that folder as source_workspace, while
  // repo_root is the top of the repository.
  auto made = create(repo / "sub", "feature/one");
  ASSERT_TRUE(made.has_value()) << made.error();
  auto const& record = *made;
  EXPECT_EQ(record.repo_root, repo.string());
  EXPECT_EQ(record.source_workspace, (repo / "sub").string());
  // The slash in the branch name turns into "_", so the worktree is one folder directly below the
  // repository's segment. The segment carries a hash of the full root path, which keeps
  // repositories with equal folder names apart.
  auto const folder = worktrees() / repository_segment(repo.string()) / "feature_one";
  EXPECT_EQ(record.path, folder.string());
  EXPECT_EQ(repository_segment(repo.string()), "project-" + hash8(repo.string()));
  EXPECT_EQ(record.branch, "feature/one");
  EXPECT_EQ(record.base_branch, "main");
  EXPECT_EQ(record.base_commit, git_in(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(record.purpose, "session");
  // The time after the 1.5 s step in create(), hence the half second.
  EXPECT_EQ(record.created_at, "2023-11-14T22:13:21.500+00:00");
  EXPECT_EQ(record.last_active_at, record.created_at);
  // The id depends on folder and creation time together, so a later worktree in the same folder
  // gets another id.
  EXPECT_EQ(record.id, "wt_" + hash8(folder.string() + record.created_at).substr(0, 8));
  EXPECT_TRUE(stdfs::exists(folder / "README"));
  auto const listing = git_in(repo, {"worktree", "list", "--porcelain"});
  EXPECT_NE(listing.find("worktree " + folder.string() + "\n"), std::string::npos);
  EXPECT_NE(listing.find("locked"), std::string::npos) << listing;
  EXPECT_EQ(load_registry(), std::vector<WorktreeRecord>{record});
  EXPECT_TRUE(log.contains("[worktree] created " + folder.string() + " on feature/one (purpose=session)"));
}

TEST_F(CreateTest, uses_an_existing_branch_without_making_it_again) {
  auto const repo = make_repo("project");
  git_in(repo, {"branch", "existing"});
  git_in(repo, {"checkout", "-q", "-b", "other"});
  commit_file(repo, "other.txt", "x\n");
  git_in(repo, {"checkout", "-q", "main"});
  auto made = create(repo, "existing");
  ASSERT_TRUE(made.has_value()) << made.error();
  // A detached checkout would answer "HEAD" here, so this shows that the branch itself is checked
  // out and not just its commit.
  EXPECT_EQ(git_in(made->path, {"rev-parse", "--abbrev-ref", "HEAD"}), "existing");
  EXPECT_EQ(git_in(made->path, {"rev-parse", "HEAD"}), git_in(repo, {"rev-parse", "existing"}));
}

TEST_F(CreateTest, generates_a_branch_name_from_the_time_and_workspace) {
  auto const repo = make_repo("project");
  auto first = create(repo, std::nullopt);
  auto second = create(repo, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // The time is cut to whole seconds: 22:13:21.500 appears as 221321. Four more characters follow
  // the last hyphen.
  EXPECT_TRUE(first->branch.starts_with("quillop/20231114-221321-")) << first->branch;
  EXPECT_EQ(first->branch.size(), std::string("quillop/20231114-221321-abcd").size());
  EXPECT_NE(first->branch, second->branch);
  EXPECT_EQ(load_registry().size(), 2u);
}

TEST_F(CreateTest, finds_the_main_working_tree_from_inside_a_linked_worktree) {
  auto const repo = make_repo("project");
  auto made = create(repo, "one");
  ASSERT_TRUE(made.has_value()) << made.error();
  auto again = create(made->path, "two");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->repo_root, repo.string());
  // Equal parents mean that both paths use the segment of the main tree. A root taken from the
  // linked worktree would have hashed to a different one.
  EXPECT_EQ(stdfs::path(again->path).parent_path(), stdfs::path(made->path).parent_path());
}

TEST_F(CreateTest, a_detached_main_tree_gives_base_branch_head) {
  auto const repo = make_repo("project");
  git_in(repo, {"checkout", "-q", "--detach"});
  auto made = create(repo, "from-detached");
  ASSERT_TRUE(made.has_value()) << made.error();
  // With no branch checked out there is no name to record, so the literal "HEAD" stands in
  // base_branch; readers must not take it for a branch.
  EXPECT_EQ(made->base_branch, "HEAD");
}

TEST_F(CreateTest, fails_with_the_texts_of_its_checks_and_leaves_nothing) {
  auto const repo = make_repo("project");
  auto const empty = make_repo("empty", false);
  stdfs::create_directories(scratch_.path() / "plain");
  ASSERT_TRUE(create(repo, "twice").has_value());
  // Taken after the first creation, so the registry to be preserved holds one record rather than
  // none.
  auto const before = load_registry();
  struct Case {
    char const* name;
    stdfs::path workspace;
    std::optional<std::string> branch;
    std::string error;
  };
  // In the last row the branch is checked out in its worktree and the target folder exists as
  // well; the folder's message is expected, so that check comes first.
  Case const cases[] = {
      {"no repository", scratch_.path() / "plain", "x", "当前工作区不是 git 仓库，无法使用 Worktree 模式"},
      {"no commit", empty, "x", "仓库尚无任何提交，无法创建 worktree"},
      {"checked out in the main tree", repo, "main", "分支 main 已在其他位置 checkout，请改用新分支"},
      {"twice", repo, "twice", "目标 worktree 目录已存在，请先在设置页清理"},
  };
  for (auto const& each : cases) {
    SCOPED_TRACE(each.name);
    // Includes folders, so even an empty one made before the failure would show as a difference.
    auto const left = left_under_worktrees();
    auto made = create(each.workspace, each.branch);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), each.error);
    EXPECT_EQ(left_under_worktrees(), left);
    EXPECT_EQ(load_registry(), before);
  }
}

// Each name would mean something else to git or to the file system: a leading "-" reads as an
// option, "@{-1}" as the branch checked out before, and "." or ".." as a folder that already
// exists. The check must come before the target path is used.
TEST_F(CreateTest, refuses_branch_names_git_would_read_otherwise_before_any_folder_exists) {
  auto const first = make_repo("first");
  auto kept = create(first, "kept");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  auto const repo = make_repo("second");
  // Leaving "previous" for main gives "@{-1}" a branch to resolve to; without this history git
  // would fail on that name anyway.
  git_in(repo, {"checkout", "-q", "-b", "previous"});
  git_in(repo, {"checkout", "-q", "main"});
  auto const marker = scratch_.path() / "marker";
  std::string const names[] = {"--upload-pack=touch " + marker.string(), "-f", "..", "@{-1}", "HEAD", "a b", "."};
  auto const left = left_under_worktrees();
  auto const branches = git_in(repo, {"branch", "--list"});
  for (auto const& name : names) {
    SCOPED_TRACE(name);
    auto made = create(repo, name);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "git worktree add 失败: '" + name + "' is not a valid branch name");
    EXPECT_EQ(left_under_worktrees(), left);
    EXPECT_FALSE(stdfs::exists(marker));
  }
  EXPECT_EQ(git_in(repo, {"branch", "--list"}), branches);
  // The other repository's worktree lies beside this one's segment, where a target of ".." would
  // reach, so its files and record are checked too.
  EXPECT_TRUE(stdfs::exists(stdfs::path(kept->path) / "README"));
  EXPECT_EQ(load_registry(), std::vector<WorktreeRecord>{*kept});
}

TEST_F(CreateTest, without_git_every_helper_answers_its_no_git_form) {
  auto const repo = make_repo("project");
  // Replaced only after the repository has been made, so just the calls that take git_ are
  // affected.
  git_.program = (scratch_.path() / "no-such-git").string();
  auto run = run_git(git_, repo, {"status"});
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().starts_with(kGitStartFailure)) << run.error();
  EXPECT_FALSE(git_available(git_));
  // False also when git could not be asked, so this answer alone does not prove that there are no
  // changes.
  EXPECT_FALSE(is_dirty(git_, repo));
  EXPECT_FALSE(repo_main_root(git_, repo).has_value());
  EXPECT_TRUE(list_branches(git_, repo).empty());
  auto made = create(repo, "x");
  ASSERT_FALSE(made.has_value());
  // With no git the main root cannot be found, and creation reports the same text as for a folder
  // outside any repository.
  EXPECT_EQ(made.error(), "当前工作区不是 git 仓库，无法使用 Worktree 模式");
}

}  // namespace
}  // namespace quillop::worktree
