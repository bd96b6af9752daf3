// Previews: which names are refused before the file is opened, the size limit, strict UTF-8
// with the decoder's description, and the two commands' path handling.
#include "workspace_files/preview.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "workspace_files/io_commands.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

namespace quillop::workspace_files::read_preview {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using test_support::error_text;

// Fixture for previews read straight through read_preview_resolved and through the two commands.
// `root_` lies inside HOME, so the local command can reach it without naming a workspace, while
// the workspace command gets it as an argument.
class Preview : public testing::ScratchHome {
 protected:
  // The body runs after the members are initialised, so `root_` is already set here although it is
  // declared further down.
  Preview() { stdfs::create_directories(root_); }
  framework::CommandResult call(std::string_view name, json::object args) {
    return harness_.call(commands_, name, json::value(std::move(args)));
  }
  // Folds both outcomes into one string so that a table can hold them side by side:
  // "name|size|content" on success, the bare error otherwise. An empty file named "empty" gives
  // "empty|0|".
  std::string answer_of(std::filesystem::path const& file, std::string_view display) {
    auto const preview = read_preview_resolved(file, display);
    if (!preview) return preview.error();
    return preview->name + "|" + std::to_string(preview->size) + "|" + preview->content;
  }

  stdfs::path const root_ = home() / "ws";
  runtime::Runtime runtime_;
  // Declared after `runtime_` because it is built from it; members are constructed in declaration
  // order and destroyed in reverse.
  test_support::CommandHarness harness_{runtime_};
  std::vector<framework::Command> const commands_ = io_commands();
};

TEST(PreviewNames, refuses_the_listed_extensions_in_any_case) {
  struct Case {
    std::string_view name;
    bool refused;
  };
  // The last extension decides: "archive.tar.gz" is refused for its "gz", while "a.PNG.txt" passes
  // because "txt" follows the "PNG". A name without a dot ("tar") or with nothing after it
  // ("notes.") has no extension to refuse. A leading dot alone settles nothing, since ".DS_Store"
  // is refused and ".gitignore" is not.
  Case const cases[] = {
      {"NOTES.PDF", true}, {"photo.JPG", true},  {".DS_Store", true}, {"archive.tar.gz", true},
      {"logo.svg", true},  {"app.woff2", true},  {"x.swo", true},     {"Makefile", false},
      {"notes.", false},   {".gitignore", false}, {"main.c", false},  {"data.json", false},
      {"tar", false},      {"a.PNG.txt", false},
  };
  for (auto const& c : cases) EXPECT_EQ(is_refused_extension(c.name), c.refused) << c.name;
}

TEST_F(Preview, reads_small_utf8_text_and_refuses_the_rest_with_its_reason) {
  // These two files pin the limit as inclusive: 2097152 bytes are shown in full, one byte more is
  // refused.
  write(root_ / "limit.txt", std::string(kPreviewLimitBytes, 'a'));
  write(root_ / "over.txt", std::string(kPreviewLimitBytes + 1, 'a'));
  // The byte E9 opens a three-byte sequence, but "x" cannot continue it. Five letters come first,
  // so the error counts one bad byte at index 5.
  write(root_ / "bad.txt", std::string("abcde\xE9xyz"));
  // E2 82 is the start of a three-byte sequence that the end of the file cuts off, which is
  // reported as incomplete, not as invalid.
  write(root_ / "cut.txt", std::string("ab\xE2\x82"));
  // The byte order mark is valid UTF-8 and stays in the content: three bytes for the mark and two
  // for "hi" make the size 5.
  write(root_ / "bom.txt", "\xEF\xBB\xBFhi");
  write(root_ / "empty", "");
  write(root_ / "NOTES.PDF", "text after all");
  write(root_ / "Makefile", "all:\n");
  ::mkfifo((root_ / "pipe").c_str(), 0600);
  ::mkfifo((root_ / "pipe.txt").c_str(), 0600);
  struct Case {
    char const* file;
    std::string expected;
  };
  // Opening a pipe for reading waits for a writer, so the type has to be settled before the open
  // or this table would hang. "pipe.txt" shows that an accepted extension does not get round that.
  // The empty name leads to `root_` itself, a folder.
  Case const cases[] = {
      {"limit.txt", "limit.txt|2097152|" + std::string(kPreviewLimitBytes, 'a')},
      {"over.txt", "File too large to preview (max 2 MB)"},
      {"bad.txt", "File is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"},
      {"cut.txt", "File is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"bom.txt", "bom.txt|5|\xEF\xBB\xBFhi"},
      {"empty", "empty|0|"},
      {"NOTES.PDF", "File type not supported"},
      {"Makefile", "Makefile|5|all:\n"},
      {"pipe", "Not a regular file"},
      {"pipe.txt", "Not a regular file"},
      {"", "Not a regular file"},
      {"missing.txt", "File not found"},
  };
  for (auto const& c : cases) EXPECT_EQ(answer_of(root_ / c.file, c.file), c.expected) << c.file;
  // A refused name is refused before its size is looked at.
  write(root_ / "huge.zip", std::string(kPreviewLimitBytes + 1, 'z'));
  EXPECT_EQ(answer_of(root_ / "huge.zip", "huge.zip"), "File type not supported");
}

TEST_F(Preview, the_workspace_command_uses_the_path_as_sent_and_the_local_one_trims_it) {
  write(root_ / "docs" / "a.md", "# A");
  write(root_ / " lead.md", "blank first");
  write(external() / "far.md", "far");
  stdfs::create_symlink(external() / "far.md", root_ / "far-link.md");
  json::string const ws = root_.c_str();

  auto preview = call("cmd_workspace_read_preview", {{"workspace", ws}, {"path", "docs/a.md"}});
  ASSERT_TRUE(preview) << error_text(preview);
  EXPECT_EQ(json::serialize(*preview), R"({"content":"# A","name":"a.md","size":3})");
  // The file name really begins with a blank. Were the path trimmed, it would become "lead.md",
  // which the refusals below show does not exist.
  auto lead = call("cmd_workspace_read_preview", {{"workspace", ws}, {"path", " lead.md"}});
  ASSERT_TRUE(lead) << error_text(lead);
  EXPECT_EQ(lead->at("name"), " lead.md");

  struct Case {
    char const* workspace;
    char const* path;
    char const* error;
  };
  // A null workspace stands for `ws`. In the first row both arguments are bad, and the answer
  // shows that a blank path is reported before the workspace is looked at.
  Case const refusals[] = {
      {"not/a/root", " \t", "Missing path"},
      {nullptr, "../x", "Path escapes workspace root"},
      {nullptr, "/abs", "Path must be relative to workspace root"},
      {nullptr, "far-link.md", "Path escapes workspace root via symlink"},
      {nullptr, "lead.md", "File not found"},
      {nullptr, "docs", "Not a regular file"},
  };
  for (auto const& c : refusals)
    EXPECT_EQ(error_text(call("cmd_workspace_read_preview",
                              {{"workspace", c.workspace ? json::string(c.workspace) : ws}, {"path", c.path}})),
              c.error)
        << c.path;

  // Two blanks in front and one behind are removed before the path is used; with them it would not
  // even be absolute.
  auto local = call("cmd_read_local_preview", {{"fullPath", ("  " + (root_ / "docs" / "a.md").string() + " ").c_str()}});
  ASSERT_TRUE(local) << error_text(local);
  EXPECT_EQ(local->at("name"), "a.md");
  EXPECT_EQ(error_text(call("cmd_read_local_preview", {{"fullPath", "   "}})), "Missing path");
  // `external()` lies under neither HOME nor TMPDIR, so without a workspace this file is out of
  // reach.
  EXPECT_EQ(error_text(call("cmd_read_local_preview", {{"fullPath", (external() / "far.md").c_str()}})),
            "Path not allowed");
  // The same file becomes readable once its folder is named as the workspace.
  auto widened = call("cmd_read_local_preview", {{"fullPath", (external() / "far.md").c_str()}, {"workspace", external().c_str()}});
  ASSERT_TRUE(widened) << error_text(widened);
  EXPECT_EQ(widened->at("content"), "far");
  write(temporary() / "t.md", "tmp");
  // A blank workspace counts as none instead of being refused, and the temporary folder is allowed
  // without one.
  EXPECT_TRUE(call("cmd_read_local_preview", {{"fullPath", (temporary() / "t.md").c_str()}, {"workspace", "  "}}));
}

}  // namespace
}  // namespace quillop::workspace_files::read_preview
