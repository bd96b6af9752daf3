/*
 * Checks adding a pattern to a workspace's .gitignore, both the bare edit and the full operation
 * that takes a lock file first. The edit is tested through tables of file contents before and
 * after. The locked operation is tested for bad targets, for a lock held by someone else and for
 * twenty threads adding the same pattern. A refused call must leave the file, whatever a link
 * points to, and the lock folder as they were.
 */
#include "workspace_files/gitignore.hpp"

#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillop::workspace_files::gitignore {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

class Gitignore : public testing::ScratchHome {
 protected:
  Gitignore() { fs::create_directories(root()); }
  fs::path root() const { return home() / "ws"; }
  fs::path file() const { return root() / ".gitignore"; }
};

TEST_F(Gitignore, creates_appends_or_finds_the_pattern_and_writes_it_as_sent) {
  struct Case {
    std::optional<std::string> before;  // nothing: no file
    std::string pattern;
    bool added;
    std::string reason;
    std::string after;
  };
  // Lines and pattern are compared trimmed but otherwise exactly, so ` node_modules ` matches
  // while `dist/` and `Dist` do not match `dist`. The pattern is written untrimmed. A newline is
  // put in front when the text does not end in one, and an empty file counts as such: \"\" plus
  // `b` gives a blank line and then `b`.
  Case const cases[] = {
      {std::nullopt, "dist", true, "created new .gitignore", "dist\n"},
      {"a", "b", true, "appended", "a\nb\n"},
      {"a\n", "b", true, "appended", "a\nb\n"},
      {"", "b", true, "appended", "\nb\n"},
      {"x\n  node_modules  \ny\n", "node_modules", false, "pattern already exists",
       "x\n  node_modules  \ny\n"},
      {"x\r\nnode_modules\r\n", "node_modules", false, "pattern already exists",
       "x\r\nnode_modules\r\n"},
      {"node_modules", " node_modules ", false, "pattern already exists", "node_modules"},
      {"a\n", " dist ", true, "appended", "a\n dist \n"},
      {"dist/\n", "dist", true, "appended", "dist/\ndist\n"},
      {"Dist\n", "dist", true, "appended", "Dist\ndist\n"},
      {"a\r\n", "b", true, "appended", "a\r\nb\n"},
  };
  for (auto const& c : cases) {
    // Each row starts without a file, so a row with no `before` really exercises creation.
    fs::remove(file());
    if (c.before) write(file(), *c.before);
    auto const applied = apply_gitignore_pattern(root(), c.pattern);
    ASSERT_TRUE(applied) << c.pattern << ": " << applied.error().text();
    EXPECT_EQ(applied->added, c.added) << c.pattern;
    EXPECT_EQ(applied->reason, c.reason) << c.pattern;
    EXPECT_EQ(read(file()), c.after) << c.pattern;
  }
}

TEST_F(Gitignore, a_gitignore_that_leads_outside_or_cannot_be_read_is_refused_unchanged) {
  write(home() / ".bashrc", "export A=1\n");
  write(root() / "config" / "ignore", "a\n");
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  // These problems are found while the lock is being used, so they carry the lock prefix. The
  // dangling link must not be written through, as that would create `planted` outside the
  // workspace.
  Case const cases[] = {
      {"a link to the home's .bashrc", [&] { fs::create_symlink(home() / ".bashrc", file()); },
       "Failed to lock .gitignore: [file-lock] I/O error: Path escapes workspace root via symlink"},
      {"a dangling link", [&] { fs::create_symlink(external() / "planted", file()); },
       "Failed to lock .gitignore: [file-lock] I/O error: File not found"},
      {"a folder", [&] { fs::create_directories(file()); },
       "Failed to lock .gitignore: [file-lock] I/O error: Not a regular file"},
      {"text that is not UTF-8", [&] { write(file(), "caf\xe9\n"); },
       "Failed to lock .gitignore: [file-lock] I/O error: .gitignore is not valid UTF-8"},
  };
  for (auto const& c : cases) {
    // remove_all clears the folder row as well, and on a link it removes the link and leaves its
    // target alone.
    fs::remove_all(file());
    c.plant();
    EXPECT_EQ(error_of(add_gitignore_pattern(root().string(), "dist", Timings{})), c.error)
        << c.name;
  }
  EXPECT_EQ(read(home() / ".bashrc"), "export A=1\n");
  EXPECT_FALSE(fs::exists(external() / "planted"));
  EXPECT_FALSE(fs::exists(root() / ".gitignore.lock")) << "the lock is given back after a failure";

  fs::remove_all(file());
  // The target is relative and is resolved from the folder holding the link, which keeps it inside
  // the workspace.
  fs::create_symlink("config/ignore", file());
  auto const inside = add_gitignore_pattern(root().string(), "dist", Timings{});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->reason, "appended");
  EXPECT_EQ(read(root() / "config" / "ignore"), "a\ndist\n")
      << "a link that stays inside is followed";
}

TEST_F(Gitignore, a_blank_pattern_is_refused_before_the_workspace) {
  // Both arguments are bad here, and the answer about the pattern shows that it is checked first.
  EXPECT_EQ(error_of(add_gitignore_pattern("not/absolute", " \t ", Timings{})),
            "pattern is required");
  EXPECT_EQ(
      error_of(add_gitignore_pattern((root() / "missing").string(), "x", Timings{})),
      "Workspace path is not a directory or does not exist: " + (root() / "missing").string());
}

TEST_F(Gitignore, a_live_holder_keeps_the_lock_past_the_wait) {
  // Shrinks the waits so the bound is reached quickly; the 50ms in the expected message is the
  // scaled value.
  Timings const timings = Timings{}.scaled(0.01);
  // `held` must live until the end of the test, because it stands for the other holder. Its age
  // stays far below the 30 seconds after which it would count as stale.
  auto held = quillop::fs::file_lock::acquire_blocking(root() / ".gitignore.lock",
                                                       {.timeout = std::chrono::milliseconds(0),
                                                        .stale_after = std::chrono::seconds(30),
                                                        .poll = std::chrono::milliseconds(1)});
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(error_of(add_gitignore_pattern(root().string(), "dist", timings)),
            "Failed to lock .gitignore: [file-lock] File busy: could not acquire lock " +
                (root() / ".gitignore.lock").string() + " within 50ms; retry");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Gitignore, parallel_adds_of_one_pattern_write_it_once) {
  constexpr int kWriters = 20;
  // The inner block matters: leaving it joins the threads, so the results are read only after the
  // last writer has finished. The vector has its full size beforehand and each thread fills its
  // own slot, so no further locking is needed.
  std::vector<std::expected<GitignoreResult, std::string>> results(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back(
          [&, i] { results[i] = add_gitignore_pattern(root().string(), "build/", Timings{}); });
  }
  int created = 0;
  for (auto const& result : results) {
    ASSERT_TRUE(result) << result.error();
    if (result->added) ++created;
    // The lock must cover both the look and the write. Otherwise two threads could each find no
    // file and both report a creation.
    EXPECT_EQ(result->reason, result->added ? "created new .gitignore" : "pattern already exists");
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(read(file()), "build/\n");
}

}  // namespace
}  // namespace quillop::workspace_files::gitignore
