// The worktree panel's description and the commit graph through the bridge of the staged
// application.
#include "integration/app_process.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

// Runs git in `dir` through the shell; `dir` and `args` are the test's own fixed texts.
void git(stdfs::path const& dir, std::string const& args) {
  // `args` is left unquoted so that it can chain further commands with `&&`, each of which must
  // name `git` itself. The redirection then covers the last command of the chain only.
  auto const command = "cd '" + dir.string() + "' && git " + args + " >/dev/null 2>&1";
  // This returns from `git` alone, hence the `ASSERT_NO_FATAL_FAILURE` around the calls below.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Members are destroyed in reverse order: the client first, then the application, then the folder
// it was launched on.
class WorktreeApp : public ::testing::Test {
 protected:
  // The variables are set before the launch, so processes started later inherit them. The identity
  // lets git commit without a user's configuration, and the fixed dates make the commits'
  // timestamps predictable. A fatal failure here keeps the test body from running.
  void SetUp() override {
    for (auto const& [name, value] : {std::pair{"GIT_AUTHOR_NAME", "Test Author"}, {"GIT_AUTHOR_EMAIL", "a@example.invalid"},
                                      {"GIT_COMMITTER_NAME", "Test Author"}, {"GIT_COMMITTER_EMAIL", "a@example.invalid"},
                                      {"GIT_AUTHOR_DATE", "1700000000 +0000"}, {"GIT_COMMITTER_DATE", "1700000000 +0000"},
                                      {"GIT_CONFIG_NOSYSTEM", "1"}})
      ::setenv(name, value, 1);
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client));
  }
  // Both layers of the optional must hold a value, which the launch in `SetUp` has to bring about
  // first.
  json::object call(std::string const& command, json::object args) { return (*client)->call(command, args); }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(WorktreeApp, info_outside_a_repository_is_empty_and_leaves_the_registry_alone) {
  auto const plain = home.path / "plain";
  stdfs::create_directories(plain);
  auto const answer = call("cmd_worktree_info", {{"workspace", plain.string()}});
  ASSERT_TRUE(answer.at("ok").as_bool()) << json::serialize(answer);
  EXPECT_EQ(json::serialize(answer.at("result")),
            R"({"gitAvailable":true,"isGitRepo":false,"repoRoot":null,"currentBranch":null,"dirty":false,"branches":[],"worktrees":[]})");
  // Asking for the description must not create the registry file as a side effect.
  EXPECT_FALSE(stdfs::exists(home.data() / "worktrees.json"));
  // Unknown ids: the diff and the merge answer, the status refuses.
  auto const diff = call("cmd_worktree_diff", {{"worktreeId", "wt_00000000"}});
  EXPECT_EQ(diff.at("result"), "worktree 记录不存在");
  auto const merge = call("cmd_worktree_merge", {{"worktreeId", "wt_00000000"}});
  // The merge reports its failure in an inner `ok` within the result, the diff gives the bare text
  // as its result, and the status turns the outer `ok` false. A caller has to look in a different
  // place for each.
  EXPECT_EQ(json::serialize(merge.at("result")), R"({"ok":false,"message":"worktree 记录不存在"})");
  auto const status = call("cmd_worktree_status", {{"worktreeId", "wt_00000000"}});
  EXPECT_FALSE(status.at("ok").as_bool());
  EXPECT_EQ(status.at("error"), "worktree 记录不存在");
}

TEST_F(WorktreeApp, the_graph_lists_parents_and_refs_within_its_limits) {
  auto const repo = home.path / "repo";
  stdfs::create_directories(repo);
  ASSERT_NO_FATAL_FAILURE(git(repo, "init -q -b main"));
  ASSERT_NO_FATAL_FAILURE(git(repo, "commit -q --allow-empty -m root"));
  ASSERT_NO_FATAL_FAILURE(git(repo, "checkout -q -b side && git commit -q --allow-empty -m side && git checkout -q main"));
  // `tip` makes main and side diverge, and the merge joins them. The history is then root, side,
  // tip and the merge: four commits, the newest with two parents.
  ASSERT_NO_FATAL_FAILURE(git(repo, "commit -q --allow-empty -m tip && git merge -q --no-ff --no-edit side"));
  // `update-ref` makes a remote-tracking ref without a remote. Deleting `side` leaves its commit
  // reachable through the merge, so the count stays at four.
  ASSERT_NO_FATAL_FAILURE(git(repo, "tag v1 && git update-ref refs/remotes/origin/main HEAD && git branch -q -D side"));

  struct Case {
    json::value limit;
    std::size_t commits;
  };
  // A null limit gives the whole history of four, zero is raised to one commit, and 10000 gives
  // the four there are.
  for (auto const& c : {Case{nullptr, 4}, Case{0, 1}, Case{10000, 4}}) {
    auto const answer = call("cmd_git_graph", {{"workspace", repo.string()}, {"limit", c.limit}});
    ASSERT_TRUE(answer.at("ok").as_bool()) << json::serialize(answer);
    auto const& commits = answer.at("result").as_array();
    ASSERT_EQ(commits.size(), c.commits) << json::serialize(c.limit);
    auto const& top = commits[0].as_object();
    EXPECT_EQ(top.at("parents").as_array().size(), 2u);
    EXPECT_EQ(json::serialize(top.at("refs")), R"(["HEAD -> main","tag: v1","origin/main"])");
    // The commits share this one timestamp, so time cannot order them. The test fixes only the
    // merge at the top and the root at the end, and leaves side and tip between them open.
    EXPECT_EQ(top.at("timestamp"), 1700000000);
    if (c.commits == 4) {
      EXPECT_EQ(commits[3].at("subject"), "root");
      EXPECT_TRUE(commits[3].at("parents").as_array().empty());
    }
  }
  // Leaving the limit out acts like null.
  auto const absent = call("cmd_git_graph", {{"workspace", repo.string()}});
  EXPECT_EQ(absent.at("result").as_array().size(), 4u);

  auto const empty = home.path / "empty";
  stdfs::create_directories(empty);
  ASSERT_NO_FATAL_FAILURE(git(empty, "init -q -b main"));
  // A repository without commits has no HEAD commit to start from, and answers an empty list
  // rather than an error.
  EXPECT_EQ(json::serialize(call("cmd_git_graph", {{"workspace", empty.string()}}).at("result")), "[]");
  auto const missing = (home.path / "gone").string();
  // A folder that does not exist is an error, and its text ends with the path as it was given.
  EXPECT_EQ(call("cmd_git_graph", {{"workspace", missing}}).at("error").as_string(), "工作区不存在：" + missing);
}

}  // namespace
}  // namespace quillop::integration
