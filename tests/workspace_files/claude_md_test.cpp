// The workspace's CLAUDE.md through its two commands: a missing file is no error, the 1 MiB
// limit holds both ways, links are judged by where they lead and a write replaces a link by a
// regular file without touching its target.
#include "workspace_files/claude_md.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "workspace_files/claude_md_commands.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

namespace quillop::workspace_files::claude_md {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using testing::error_of;

// Exactly the permitted size, so adding a single "x" gives the smallest content that is too large.
std::string const one_mebibyte(kClaudeMdLimitBytes, 'x');

// Makes the workspace folder but no CLAUDE.md, so a test starts from the missing-file state unless
// it prepares something else.
class ClaudeMd : public testing::ScratchHome {
 protected:
  ClaudeMd() { stdfs::create_directories(workspace()); }
  stdfs::path workspace() const { return home() / "ws"; }
  stdfs::path file() const { return workspace() / "CLAUDE.md"; }
};

TEST_F(ClaudeMd, reads_the_file_or_its_absence_and_refuses_what_it_cannot_show) {
  struct Case {
    char const* name;
    std::function<void()> prepare;
    std::string answer;  // "exists:<content>", "missing" or the error
  };
  // A byte-order mark is kept as part of the content. In "ab\xFF" two valid bytes come before the
  // bad one, hence index 2 in the error. The named pipe has no writer, so a plain blocking open
  // would hang the test; it has to read as an existing, empty file instead.
  std::vector<Case> const cases{
      {"no file", [] {}, "missing"},
      {"dangling link", [this] { stdfs::create_symlink(workspace() / "gone.md", file()); }, "missing"},
      {"with a byte-order mark", [this] { write(file(), "\xEF\xBB\xBF# Guide\n"); },
       "exists:\xEF\xBB\xBF# Guide\n"},
      {"empty", [this] { write(file(), ""); }, "exists:"},
      {"link to a file inside",
       [this] {
         write(workspace() / "docs" / "guide.md", "inside");
         stdfs::create_symlink("docs/guide.md", file());
       },
       "exists:inside"},
      {"exactly the limit", [this] { write(file(), one_mebibyte); }, "exists:" + one_mebibyte},
      {"one byte over", [this] { write(file(), one_mebibyte + "x"); }, "CLAUDE.md too large to read"},
      {"link leading outside",
       [this] {
         write(external() / "secret.md", "secret");
         stdfs::create_symlink(external() / "secret.md", file());
       },
       "Path escapes workspace root via symlink"},
      {"invalid UTF-8", [this] { write(file(), "ab\xFF"); },
       "CLAUDE.md is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"a folder of that name", [this] { stdfs::create_directories(file()); },
       "Read failed: Is a directory"},
      {"a named pipe", [this] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "exists:"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case needs a clean folder: a link or folder left at CLAUDE.md by the previous case
    // would make the next `create_symlink` fail.
    stdfs::remove_all(workspace(), ignored);
    stdfs::create_directories(workspace());
    c.prepare();
    auto read = read_claude_md(workspace().string());
    // The "exists:" prefix keeps an empty file, which gives just "exists:", apart from an absent
    // one, which gives "missing".
    std::string const got = !read ? read.error() : read->exists ? "exists:" + read->content : "missing";
    // Compared through `EXPECT_TRUE` and cut to 80 bytes, because `EXPECT_EQ` would print up to a
    // mebibyte of content on a mismatch.
    EXPECT_TRUE(got == c.answer) << got.substr(0, 80);
    if (read) {
      // The path is answered for a missing file too, and for a link it is the link's own path, not
      // its target's.
      EXPECT_EQ(read->path, file().string());
    }
  }
}

TEST_F(ClaudeMd, refuses_a_workspace_that_is_not_a_folder) {
  EXPECT_EQ(error_of(read_claude_md((home() / "nowhere").string())),
            "Workspace path is not a directory or does not exist: " + (home() / "nowhere").string());
  EXPECT_EQ(error_of(write_claude_md((home() / "nowhere").string(), "x")),
            "Workspace path is not a directory or does not exist: " + (home() / "nowhere").string());
}

TEST_F(ClaudeMd, writes_a_regular_file_in_place_of_whatever_stands_there) {
  struct Case {
    char const* name;
    std::function<void()> prepare;
    std::string content;
  };
  // The two links lead inside the workspace, one of them to nothing, so the write is allowed and
  // has to replace the link itself.
  std::vector<Case> const cases{
      {"no file", [] {}, "# New\n"},
      {"an old file", [this] { write(file(), "old"); }, "new"},
      {"empty content", [this] { write(file(), "old"); }, ""},
      {"exactly the limit", [] {}, one_mebibyte},
      {"dangling link", [this] { stdfs::create_symlink(workspace() / "gone.md", file()); }, "made"},
      {"link to a file inside",
       [this] {
         write(workspace() / "docs" / "guide.md", "inside");
         stdfs::create_symlink("docs/guide.md", file());
       },
       "replaced"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    stdfs::remove_all(workspace(), ignored);
    stdfs::create_directories(workspace());
    c.prepare();
    ASSERT_EQ(error_of(write_claude_md(workspace().string(), c.content)), "<ok>");
    // `symlink_status` looks at the entry itself. Plain `status` would follow a surviving link to
    // its target and could report a regular file.
    EXPECT_EQ(stdfs::symlink_status(file()).type(), stdfs::file_type::regular);
    EXPECT_EQ(read(file()), c.content);
    // Reading back ties the two limits together: content of exactly the limit that was accepted
    // for writing must also be accepted for reading.
    auto again = read_claude_md(workspace().string());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->exists);
    // Just the last case makes this file. Its old text shows that the write did not go through the
    // link.
    if (stdfs::exists(workspace() / "docs" / "guide.md")) {
      EXPECT_EQ(read(workspace() / "docs" / "guide.md"), "inside");
    }
  }
}

TEST_F(ClaudeMd, refuses_oversized_content_and_links_outside_without_writing) {
  // Both the content and the workspace are bad here. The answer names the content, so the size is
  // checked before the workspace is looked at.
  EXPECT_EQ(error_of(write_claude_md((home() / "nowhere").string(), one_mebibyte + "x")), "Content too large");
  EXPECT_FALSE(stdfs::exists(file()));

  // The link's target exists and could be written, so the refusal has to come from where the link
  // leads, before anything is opened for writing.
  write(external() / "secret.md", "secret");
  stdfs::create_symlink(external() / "secret.md", file());
  EXPECT_EQ(error_of(write_claude_md(workspace().string(), "overwrite")), "Path escapes workspace root via symlink");
  EXPECT_EQ(read(external() / "secret.md"), "secret");
  EXPECT_TRUE(stdfs::is_symlink(file()));
  // The listing must hold the link and nothing else, so a refused write leaves no helper file
  // beside it.
  std::vector<std::string> left;
  for (auto const& entry : stdfs::directory_iterator(workspace())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"CLAUDE.md"});
}

TEST_F(ClaudeMd, the_commands_answer_the_record_in_its_key_order_and_null_for_a_write) {
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  auto const commands = claude_md_commands();
  std::string const root = workspace().string();
  // An absent file is a normal answer with `exists` false and empty content, so a caller must look
  // at `exists` to tell it from an empty file.
  auto read_answer = harness.call(commands, "cmd_workspace_read_claude_md", json::value(json::object{{"workspace", root}}));
  ASSERT_TRUE(read_answer) << test_support::error_text(read_answer);
  EXPECT_EQ(json::serialize(*read_answer), R"({"exists":false,"path":")" + file().string() + R"(","content":""})");

  auto written = harness.call(commands, "cmd_workspace_write_claude_md",
                              json::value(json::object{{"workspace", root}, {"content", "guide"}}));
  ASSERT_TRUE(written) << test_support::error_text(written);
  EXPECT_TRUE(written->is_null());
  read_answer = harness.call(commands, "cmd_workspace_read_claude_md", json::value(json::object{{"workspace", root}}));
  ASSERT_TRUE(read_answer);
  EXPECT_EQ(json::serialize(*read_answer), R"({"exists":true,"path":")" + file().string() + R"(","content":"guide"})");

  // Leaving out `content` is an error, unlike passing an empty string, which is a valid write that
  // empties the file.
  auto missing = harness.call(commands, "cmd_workspace_write_claude_md", json::value(json::object{{"workspace", root}}));
  EXPECT_EQ(test_support::error_text(missing),
            "invalid args `content` for command `cmd_workspace_write_claude_md`: command "
            "cmd_workspace_write_claude_md missing required key content");
}

}  // namespace
}  // namespace quillop::workspace_files::claude_md
