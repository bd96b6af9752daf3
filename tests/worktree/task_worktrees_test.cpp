// Task worktrees on real repositories: the folder a task run gets, the one record every run
// of a task shares, the fallbacks, and two runs of a task that start together.
#include "worktree/task_worktrees.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"
#include "worktree/create.hpp"
#include "worktree/git_repo_support.hpp"
#include "worktree/registry.hpp"
#include "worktree/service.hpp"

namespace quillop::worktree {
namespace {

using log::LogLevel;
namespace fs = std::filesystem;

TEST(TaskBranch, is_the_prefix_and_eight_hex_digits_of_the_exact_task_id) {
  EXPECT_EQ(task_branch("abc"), "quillop/task-ef09e0f4");
  EXPECT_EQ(task_branch(""), "quillop/task-30406ea5");
  // The hash covers the exact bytes: ids differing only in case are unrelated branches.
  EXPECT_NE(task_branch("Task-1"), task_branch("task-1"));
}

class TaskWorktrees : public test_support::GitRepoTest {
 protected:
  TaskWorktrees() {
    // Every git the service runs is written down first, so a test can tell what ran.
    test_support::write_file(recording_git_,
                             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + git_calls_.string() +
                                 "'\nexec git \"$@\"\n");
    fs::permissions(recording_git_, fs::perms::owner_all);
    service_ = std::make_unique<WorktreeService>(runtime_, clock_, Timings{}, recording_git_.string());
  }

  std::string resolve(std::string const& task_id, fs::path const& workspace, bool use_worktree = true) {
    return runtime_.block_on(
        resolve_task_workspace(*service_, task_id, workspace.string(), use_worktree));
  }
  std::vector<std::string> git_calls() const {
    return fs::exists(git_calls_) ? test_support::read_lines(git_calls_) : std::vector<std::string>{};
  }
  std::size_t adds() const {
    std::size_t count = 0;
    for (auto const& call : git_calls())
      if (call.starts_with("worktree add")) ++count;
    return count;
  }
  // Where the task's worktree of `repo` must be.
  fs::path task_folder(fs::path const& repo, std::string const& task_id) const {
    auto root = test_support::git_in(repo, {"rev-parse", "--show-toplevel"});
    return *worktrees_folder() / repository_segment(root) /
           sanitize_branch_segment(task_branch(task_id));
  }

  fs::path recording_git_ = scratch_.path() / "recording-git";
  fs::path git_calls_ = scratch_.path() / "git-calls";
  runtime::Runtime runtime_;
  std::unique_ptr<WorktreeService> service_;
  test_support::LogCapture log_;
};

TEST_F(TaskWorktrees, without_the_flag_the_workspace_is_used_and_no_git_runs) {
  auto repo = make_repo("repo");
  auto plain = scratch_.path() / "plain";
  fs::create_directories(plain);
  for (auto const& workspace : {repo, plain, scratch_.path() / "missing"}) {
    EXPECT_EQ(resolve("t1", workspace, false), workspace.string());
  }
  EXPECT_TRUE(git_calls().empty());
  EXPECT_FALSE(log_.contains("[worktree] task "));
  EXPECT_FALSE(fs::exists(registry_file()));
}

TEST_F(TaskWorktrees, every_run_of_a_task_shares_one_worktree_and_one_task_record) {
  auto repo = make_repo("repo");
  auto inside = repo / "sub";
  fs::create_directories(inside);

  auto const first = resolve("t1", inside);
  auto const folder = task_folder(repo, "t1");
  EXPECT_EQ(first, folder.string());
  EXPECT_EQ(folder.filename().string().substr(0, 13), "quillop_task-");
  EXPECT_EQ(test_support::git_in(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "quillop/task-" +
                                                                                     hash8("t1").substr(0, 8));
  EXPECT_EQ(log_.count(LogLevel::info, "[worktree] task t1 resolved to worktree " + first), 1u);

  EXPECT_EQ(resolve("t1", repo), first);
  EXPECT_EQ(adds(), 1u) << "the second run made a worktree of its own";
  auto records = load_registry();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].purpose, "task");
  EXPECT_EQ(records[0].branch, task_branch("t1"));
  EXPECT_EQ(records[0].path, first);
  EXPECT_EQ(log_.count(LogLevel::info, "[worktree] task t1 resolved to worktree " + first), 2u);

  // Another task of the same repository gets a worktree of its own.
  auto const other = resolve("T1", repo);
  EXPECT_NE(other, first);
  EXPECT_EQ(load_registry().size(), 2u);
}

TEST_F(TaskWorktrees, a_session_worktree_on_the_task_branch_is_taken_for_the_task) {
  auto repo = make_repo("repo");
  auto made = runtime_.block_on(service_->create_worktree(repo.string(), task_branch("t1"), "session"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(resolve("t1", repo), made->path);
  EXPECT_EQ(adds(), 1u);
  EXPECT_EQ(load_registry().size(), 1u);
}

TEST_F(TaskWorktrees, a_workspace_outside_any_repository_falls_back_with_the_reason) {
  auto plain = scratch_.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(resolve("t1", plain), plain.string());
  EXPECT_EQ(log_.count(LogLevel::warn,
                       "[worktree] task t1 worktree resolve failed (not a git repo); falling back"),
            1u);
  EXPECT_FALSE(fs::exists(registry_file()));
}

TEST_F(TaskWorktrees, a_failed_creation_falls_back_to_the_workspace_with_its_text) {
  auto empty = make_repo("empty", false);
  EXPECT_EQ(resolve("t1", empty), empty.string());
  auto const warned = log_.starting_with("[worktree] task t1 worktree resolve failed (");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].ends_with("); falling back"));
  EXPECT_TRUE(load_registry().empty());
}

TEST_F(TaskWorktrees, a_worktree_folder_deleted_by_hand_is_passed_over) {
  auto repo = make_repo("repo");
  auto const first = resolve("t1", repo);
  ASSERT_NE(first, repo.string());
  fs::remove_all(first);

  // Git still keeps the locked worktree, so it cannot be made again there: the run falls back.
  EXPECT_EQ(resolve("t1", repo), repo.string());
  auto const warned = log_.starting_with("[worktree] task t1 worktree resolve failed (");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].find("not a git repo"), std::string::npos) << warned[0];
  EXPECT_FALSE(fs::exists(first));

  // Once the user removes it, the next run makes it again on the kept branch.
  auto id = load_registry().at(0).id;
  ASSERT_TRUE(runtime_.block_on(service_->remove_worktree(id, Force::no, DeleteBranch::no)));
  EXPECT_EQ(resolve("t1", repo), first);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(load_registry().size(), 1u);
}

TEST_F(TaskWorktrees, two_runs_that_start_together_use_the_same_folder) {
  auto repo = make_repo("repo");
  // Both runs queue for their lookups while the lock is held, so both miss and both try to
  // create: the second meets the first's folder and looks again.
  auto held = runtime::Mutex::try_lock_owned(service_->registry_lock());
  ASSERT_TRUE(held);
  auto first = std::async(std::launch::async, [&] { return resolve("t1", repo); });
  auto second = std::async(std::launch::async, [&] { return resolve("t1", repo); });
  ASSERT_TRUE(test_support::eventually([&] { return service_->registry_lock()->waiter_count() == 2; }));
  held->unlock();

  auto const a = first.get();
  auto const b = second.get();
  EXPECT_EQ(a, task_folder(repo, "t1").string());
  EXPECT_EQ(b, a);
  EXPECT_EQ(adds(), 1u);
  EXPECT_EQ(load_registry().size(), 1u);
  EXPECT_FALSE(log_.contains("falling back"));
}

}  // namespace
}  // namespace quillop::worktree
