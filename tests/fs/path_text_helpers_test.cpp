/*
 * Checks path, text and publishing helpers by their visible results. The text helpers run through
 * tables of input and expected output, where a failing row names itself by its input or its name.
 * The publishing tests work in a scratch folder and look at both ends after a call, since a
 * refusal must leave the staged source in place as well as the target.
 */
#include "fs/atomic_publish.hpp"
#include "fs/bom.hpp"
#include "text/system_reminder.hpp"
#include "workspace_files/workspace_path.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

namespace quillop {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Inputs with a drive letter or a leading pair of backslashes are lowered and get forward slashes.
// The others keep their case and their backslashes and lose at most a trailing slash.
TEST(WorkspacePathIdentity, normalises_as_the_stores_compare_it) {
  struct Case {
    std::string_view input;
    std::string_view identity;
  };
  // Roots keep their slash: "/" and "//" stay, "///" loses one, and "C:/" becomes "c:/" rather
  // than "c:". Inner parts are not tidied, so "/a//b/./" keeps its double slash and its dot.
  Case const cases[] = {
      {"/Users/ann/Projects/", "/Users/ann/Projects"},
      {"/Users/Ann", "/Users/Ann"},
      {"/", "/"},
      {"//", "//"},
      {"///", "//"},
      {"C:\\Work\\Repo\\", "c:/work/repo"},
      {"\\\\Server\\Share\\", "//server/share"},
      {"C:/", "c:/"},
      {"C:", "c:"},
      {"X:Y", "x:y"},
      {"docs/", "docs"},
      {"a\\b/", "a\\b"},
      {"/a//b/./", "/a//b/."},
      {"", ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(workspace_files::normalize_workspace_path_identity(c.input), c.identity) << c.input;
}

TEST(StripBom, removes_exactly_one_whole_mark) {
  EXPECT_EQ(quillop::fs::strip_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(quillop::fs::strip_bom("\xEF\xBB\xBF"), "");
  // Two of the mark's three bytes are no mark, so they stay as content.
  EXPECT_EQ(quillop::fs::strip_bom("\xEF\xBB"), "\xEF\xBB");
  // The hex escape ends at the x, which is no hex digit; a letter from a to f there would be read
  // as part of the byte.
  EXPECT_EQ(quillop::fs::strip_bom("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(quillop::fs::strip_bom("plain"), "plain");
}

TEST(SystemReminder, finds_the_kind_of_a_leading_reminder) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> kind;
  };
  // White space before the block is skipped, U+3000 included, but other text is not. The inner
  // tag's name ends at a space, a slash or the closing bracket, and a tag that is never closed has
  // no kind.
  Case const cases[] = {
      {"<system-reminder>\n<task-notification>x</task-notification></system-reminder>hi", "task-notification"},
      {" \u3000\n<system-reminder> <a_1 attr>", "a_1"},
      {"<system-reminder><kind/>", "kind"},
      {"<system-reminder><kind", std::nullopt},
      {"<system-reminder><é>", std::nullopt},
      {"<system-reminder>text", std::nullopt},
      {"<system-reminder><>", std::nullopt},
      {"hello <system-reminder><x>", std::nullopt},
      {"<System-Reminder><x>", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(text::leading_system_reminder_kind(c.text), c.kind) << c.text;
}

TEST(SystemReminder, strips_up_to_eight_leading_blocks) {
  std::string nine;
  // Builds blocks r0 to r8, one more than the limit, so stripping eight must leave exactly r8 and
  // the text.
  for (int i = 0; i < 9; ++i) nine += "<system-reminder>r" + std::to_string(i) + "</system-reminder>\n";
  nine += "text";
  struct Case {
    std::string name;
    std::string text;
    std::string stripped;
  };
  // Once a block is removed the rest is trimmed at both ends, but text without a leading block
  // comes back untouched, spaces included. Nesting is not counted: the first closing tag ends the
  // block.
  Case const cases[] = {
      {"block then text", "<system-reminder>a</system-reminder>\n  hello \n", "hello"},
      {"only a block", "  <system-reminder>a</system-reminder>  ", ""},
      {"unterminated", "<system-reminder>never closed", ""},
      {"text before", "  hi <system-reminder>a</system-reminder>", "  hi <system-reminder>a</system-reminder>"},
      {"nested opening ends at first close", "<system-reminder><system-reminder>x</system-reminder>y</system-reminder>",
       "y</system-reminder>"},
      {"nine blocks keep the ninth", nine, "<system-reminder>r8</system-reminder>\ntext"},
      {"unicode space around", "\u00A0<system-reminder>a</system-reminder>\u2003b\u2003", "b"},
  };
  for (auto const& c : cases) EXPECT_EQ(text::strip_leading_system_reminder(c.text), c.stripped) << c.name;
}

TEST(RenameNoReplace, moves_into_an_empty_place_and_never_overwrites) {
  ScratchDir dir;
  test_support::write_file(dir / "staged", "new");
  ASSERT_TRUE(quillop::fs::rename_no_replace(dir / "staged", dir / "final"));
  EXPECT_EQ(test_support::read_file(dir / "final"), "new");
  EXPECT_FALSE(fs::exists(dir / "staged"));

  test_support::write_file(dir / "other", "other");
  auto clash = quillop::fs::rename_no_replace(dir / "other", dir / "final");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), std::errc::file_exists);
  EXPECT_EQ(test_support::read_file(dir / "final"), "new");
  EXPECT_EQ(test_support::read_file(dir / "other"), "other");

  // A plain POSIX rename may replace an empty folder with another folder, so this case shows that
  // even an empty target counts as taken.
  fs::create_directory(dir / "staged-dir");
  fs::create_directory(dir / "empty-dir");
  auto onto_empty_dir = quillop::fs::rename_no_replace(dir / "staged-dir", dir / "empty-dir");
  ASSERT_FALSE(onto_empty_dir);
  EXPECT_EQ(onto_empty_dir.error(), std::errc::file_exists);
  EXPECT_TRUE(fs::exists(dir / "staged-dir"));

  // The explicit length of 8 (3 + 1 + 4) keeps the NUL inside the string; without it the path
  // would be just "bad".
  auto const with_nul = fs::path(std::string("bad\0name", 8));
  auto nul = quillop::fs::rename_no_replace(with_nul, dir / "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "path contains NUL");
  EXPECT_EQ(nul.error(), std::errc::invalid_argument);
}

TEST(RenameNoReplace, link_fallback_publishes_regular_files_only) {
  ScratchDir dir;
  test_support::write_file(dir / "staged", "new");
  ASSERT_TRUE(quillop::fs::publish_by_link(dir / "staged", dir / "final"));
  EXPECT_EQ(test_support::read_file(dir / "final"), "new");
  EXPECT_FALSE(fs::exists(dir / "staged"));

  test_support::write_file(dir / "again", "again");
  auto clash = quillop::fs::publish_by_link(dir / "again", dir / "final");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), std::errc::file_exists);
  EXPECT_EQ(test_support::read_file(dir / "final"), "new");
  EXPECT_TRUE(fs::exists(dir / "again"));

  // The error code is left open here; what counts is that the folder stays and nothing appears
  // under the new name.
  fs::create_directory(dir / "folder");
  auto folder = quillop::fs::publish_by_link(dir / "folder", dir / "moved");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(fs::exists(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "moved"));
}

}  // namespace
}  // namespace quillop
