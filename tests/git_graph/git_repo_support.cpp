/*
 * Builds git repositories for tests by driving the real git program. Small histories grow one
 * commit at a time through commit_file; long ones are written as one fast-import stream by
 * linear_history_stream and loaded by fast_import in a single run. use_test_identity changes the
 * environment of the whole test process, so it has to run before the first commit for the fixed
 * names and dates to count. real_git hands the code under test the same runner that the helpers
 * use.
 */
#include "git_repo.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "runtime/clock.hpp"
#include "worktree/git.hpp"

namespace quillop::git_graph::testing {
namespace {

worktree::GitRunner runner() {
  return worktree::GitRunner{.program = "git", .timings = {}, .clock = &runtime::system_clock()};
}

}  // namespace

void use_test_identity() {
  ::setenv("GIT_AUTHOR_NAME", "Test Author", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "author@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Test Author", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "author@example.invalid", 1);
  ::setenv("GIT_AUTHOR_DATE", "1700000000 +0000", 1);
  ::setenv("GIT_COMMITTER_DATE", "1700000000 +0000", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
}

// A failed run is a non-fatal test failure and comes back as an empty string, so the caller's next
// steps still run.
std::string git(std::filesystem::path const& dir, std::vector<std::string> const& args) {
  auto ran = worktree::run_git(runner(), dir, args);
  EXPECT_TRUE(ran.has_value()) << "git " << (args.empty() ? "" : args.front()) << ": " << ran.error();
  return ran ? *ran : std::string();
}

void init_repository(std::filesystem::path const& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
}

// The file's whole content is the subject line, so repeating both file and subject straight away
// would leave git nothing to commit and the commit step would fail. The temporary stream closes at
// its semicolon, before git add reads the file.
std::string commit_file(std::filesystem::path const& dir, std::string const& file, std::string const& subject) {
  std::ofstream(dir / file) << subject << "\n";
  git(dir, {"add", "--", file});
  git(dir, {"commit", "-q", "-m", subject});
  return git(dir, {"rev-parse", "HEAD"});
}

void fast_import(std::filesystem::path const& dir, std::string const& stream) {
  auto const input = dir / ".." / (dir.filename().string() + ".fast-import");
  std::ofstream(input, std::ios::binary) << stream;
  // The paths are the test's own scratch folders; no outside text reaches the shell.
  auto const command = "git -C '" + dir.string() + "' fast-import --quiet < '" + input.string() + "'";
  // A failure returns from this function only, and the input file then stays on disk beside the
  // repository.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::remove(input);
}

// With count 4 and merge_every 2, n = 2 writes side commit :41 from :2, then main commit :4 from
// :2 merging :41; n = 4 does the same with :42, :6 and :8. Zero turns merges or tags off.
std::string linear_history_stream(int count, int merge_every, int tag_every) {
  std::string stream;
  stream.reserve(static_cast<std::size_t>(count) * 200);
  auto const blob = [&](int mark, std::string const& content) {
    stream += "blob\nmark :" + std::to_string(mark) + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  };
  // Marks: commit n is :(2n), its blob :(2n+1); side commits use marks above 10 * count.
  int side_mark = 10 * count;
  for (int n = 1; n <= count; ++n) {
    auto const content = "line " + std::to_string(n) + "\n";
    blob(2 * n + 1, content);
    std::string parents;
    if (n > 1) parents = "from :" + std::to_string(2 * (n - 1)) + "\n";
    if (merge_every > 0 && n > 1 && n % merge_every == 0) {
      // A side commit off the previous main commit, merged by this one.
      ++side_mark;
      stream += "commit refs/heads/side\nmark :" + std::to_string(side_mark) + "\ncommitter Test Author <author@example.invalid> " +
                std::to_string(1700000000 + n) + " +0000\ndata 4\nside\nfrom :" + std::to_string(2 * (n - 1)) +
                "\nM 100644 inline side.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
      parents += "merge :" + std::to_string(side_mark) + "\n";
    }
    auto const message = "commit " + std::to_string(n);
    stream += "commit refs/heads/main\nmark :" + std::to_string(2 * n) + "\nauthor Test Author <author@example.invalid> " +
              std::to_string(1700000000 + n) + " +0000\ncommitter Test Author <author@example.invalid> " +
              std::to_string(1700000000 + n) + " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n" +
              parents + "M 100644 :" + std::to_string(2 * n + 1) + " file" + std::to_string(n % 100) + ".txt\n\n";
    if (tag_every > 0 && n % tag_every == 0) stream += "reset refs/tags/t" + std::to_string(n) + "\nfrom :" + std::to_string(2 * n) + "\n\n";
  }
  return stream;
}

GitGraphGit real_git() {
  auto git = runner();
  return GitGraphGit{
      .available = [git] { return worktree::git_available(git); },
      .run = [git](std::filesystem::path const& dir, std::vector<std::string> const& args) {
        return worktree::run_git(git, dir, args);
      },
  };
}

}  // namespace quillop::git_graph::testing
