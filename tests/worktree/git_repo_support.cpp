/*
 * Runs the real git for the tests and builds throwaway repositories inside the fixture's scratch
 * folder. The constructor makes the home folder and sets the variables before a test body can run
 * git, so commits need no configuration from the machine. Git failures in these helpers are
 * reported to the running test by `git_in`, which then carries on with an empty string.
 */
#include "worktree/git_repo_support.hpp"

#include <fstream>

namespace quillop::test_support {

std::string git_in(std::filesystem::path const& dir, std::vector<std::string> const& args) {
  // This clock is never advanced, so moving the fixture's `clock_` does not affect these calls.
  runtime::ManualClock clock;
  worktree::GitRunner git{.program = "git", .timings = {}, .clock = &clock};
  auto out = worktree::run_git(git, dir, args);
  EXPECT_TRUE(out.has_value()) << "git failed: " << (out ? std::string() : out.error());
  return out.value_or(std::string());
}

GitRepoTest::GitRepoTest() : home_(scratch_.path() / "home") {
  std::filesystem::create_directories(home_);
  git_ = worktree::GitRunner{.program = "git", .timings = {}, .clock = &clock_};
  auto set = [this](char const* name, std::string value) {
    variables_.push_back(std::make_unique<ScopedVariable>(name, std::move(value)));
  };
  set("HOME", home_.string());
  set("GIT_CONFIG_NOSYSTEM", "1");
  set("GIT_AUTHOR_NAME", "Test Author");
  set("GIT_AUTHOR_EMAIL", "author@example.invalid");
  set("GIT_COMMITTER_NAME", "Test Author");
  set("GIT_COMMITTER_EMAIL", "author@example.invalid");
}

std::filesystem::path GitRepoTest::make_repo(std::string const& name, bool with_commit) {
  auto const dir = scratch_.path() / name;
  std::filesystem::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  if (with_commit) commit_file(dir, "README", "first\n");
  return dir;
}

void GitRepoTest::commit_file(std::filesystem::path const& dir, std::string const& file, std::string const& content) {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // git adds the file.
  std::ofstream(dir / file) << content;
  git_in(dir, {"add", "--", file});
  git_in(dir, {"commit", "-q", "-m", "add " + file});
}

}  // namespace quillop::test_support
