#pragma once

// Real git repositories in temporary folders for the worktree tests: each test gets its own
// HOME (so its own data folder and registry), a git identity of its own, a manual clock and
// a runner over the git in PATH.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"
#include "worktree/git.hpp"

namespace quillop::test_support {

// Runs the real git with `args` in `dir` and answers its trimmed output; a failure fails the
// test that called it.
std::string git_in(std::filesystem::path const& dir, std::vector<std::string> const& args);

class GitRepoTest : public testing::Test {
 protected:
  GitRepoTest();

  // A repository at `scratch / name` on branch "main" with one commit (or none).
  std::filesystem::path make_repo(std::string const& name, bool with_commit = true);
  // Writes `file` and commits it on the current branch of `dir`.
  void commit_file(std::filesystem::path const& dir, std::string const& file, std::string const& content);

  std::filesystem::path data_folder() const { return home_ / ".quillop"; }
  std::filesystem::path registry_file() const { return data_folder() / "worktrees.json"; }

  ScratchDir scratch_;
  std::filesystem::path home_;
  runtime::ManualClock clock_;
  worktree::GitRunner git_;

 private:
  std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

}  // namespace quillop::test_support
