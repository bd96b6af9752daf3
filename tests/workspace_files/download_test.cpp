// Downloads and saves: the bounded read and its limits, names and MIME types, the commands'
// path checks and answers (raw bytes or base64), and the save's refusals, which change
// nothing and leave no temporary sibling.
#include "workspace_files/download.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "text/base64.hpp"
#include "workspace_files/io_commands.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

namespace quillop::workspace_files::download {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using test_support::error_text;

class Download : public testing::ScratchHome {
 protected:
  Download() { stdfs::create_directories(root_); }

  framework::CommandResult call(std::string_view name, json::object args) {
    return harness_.call(commands_, name, json::value(std::move(args)));
  }
  framework::CommandBytesResult call_bytes(std::string_view name, json::object args) {
    return harness_.call_bytes(commands_, name, json::value(std::move(args)));
  }
  // Folds success and failure into one string. The "<error> " prefix makes an unexpected refusal
  // readable in the failure message of a content comparison.
  static std::string text_of(framework::CommandBytesResult const& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<error> " + error_text(bytes);
  }
  // The names in the workspace's top folder, so a temporary sibling left behind shows.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (auto const& entry : stdfs::directory_iterator(root_)) names.insert(entry.path().filename());
    return names;
  }

  // Declaration order matters from here on: harness_ is built from runtime_, so the runtime has to
  // be constructed before it and destroyed after it.
  stdfs::path const root_ = home() / "ws";
  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
  std::vector<framework::Command> const commands_ = io_commands();
};

// The limit itself is allowed and one byte more is refused. The files are grown with resize_file,
// which fills them with zero bytes, so no large buffer has to be written by the test.
TEST_F(Download, the_bounded_read_takes_regular_files_up_to_50_mib) {
  write(root_ / "exact.bin", "");
  stdfs::resize_file(root_ / "exact.bin", kDownloadLimitBytes);
  write(root_ / "over.bin", "");
  stdfs::resize_file(root_ / "over.bin", kDownloadLimitBytes + 1);
  write(root_ / "empty", "");
  write(root_ / "text.txt", "hello");
  ::mkfifo((root_ / "pipe").c_str(), 0600);
  // The target is never created, so the link resolves to nothing and must be answered like a
  // missing file.
  stdfs::create_symlink(root_ / "nowhere", root_ / "dangling");
  struct Case {
    char const* name;
    std::string expected;  // the bytes' size, or the error
  };
  Case const cases[] = {
      {"exact.bin", std::to_string(kDownloadLimitBytes)},
      {"over.bin", "File too large to preview (max 50 MB)"},
      {"empty", "0"},
      {"text.txt", "5"},
      {"pipe", "Not a regular file"},
      {"", "Not a regular file"},
      {"missing", "File not found"},
      {"dangling", "File not found"},
  };
  for (auto const& c : cases) {
    // The row with an empty name joins to the workspace folder itself, which is how a directory is
    // tested. The pipe row must be answered without waiting for a writer.
    auto const read = read_bounded_bytes(root_ / c.name);
    EXPECT_EQ(read ? std::to_string(read->size()) : read.error(), c.expected) << c.name;
  }
  EXPECT_EQ(read_bounded_bytes(root_ / "text.txt"), std::string("hello"));
}

// The extension is matched without regard to case, and a dot that starts or ends the name does not
// make one, so ".png" and "notes." get the general type. Trailing "/" and "/." are passed over:
// "docs/./a.png/." gives a.png. Where no ordinary last component is left, as in "a/.." or "/", the
// text comes back whole. A byte that is not valid UTF-8 turns into the replacement character, EF
// BF BD.
TEST(DownloadNames, the_name_is_the_last_component_and_the_type_follows_its_extension) {
  struct Case {
    std::string_view display;
    char const* name;
    char const* mime;
  };
  Case const cases[] = {
      {"docs/Report.PDF", "Report.PDF", "application/pdf"},
      {"a.png", "a.png", "image/png"},
      {"photo.JPEG", "photo.JPEG", "image/jpeg"},
      {"x.jpg", "x.jpg", "image/jpeg"},
      {"icon.ico", "icon.ico", "image/x-icon"},
      {"scan.TIF", "scan.TIF", "image/tiff"},
      {"v.svg", "v.svg", "image/svg+xml"},
      {"w.webp", "w.webp", "image/webp"},
      {"a.avif", "a.avif", "image/avif"},
      {"b.bmp", "b.bmp", "image/bmp"},
      {"g.gif", "g.gif", "image/gif"},
      {"LICENSE", "LICENSE", "application/octet-stream"},
      {".png", ".png", "application/octet-stream"},
      {"notes.", "notes.", "application/octet-stream"},
      {"archive.tar.gz", "archive.tar.gz", "application/octet-stream"},
      {"docs/", "docs", "application/octet-stream"},
      {"docs/./a.png/.", "a.png", "image/png"},
      {"a/..", "a/..", "application/octet-stream"},
      {"/", "/", "application/octet-stream"},
      {"bad\xFF.png", "bad\xEF\xBF\xBD.png", "image/png"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(display_name(c.display), c.name) << c.display;
    EXPECT_EQ(mime_type_for(display_name(c.display)), c.mime) << c.display;
  }
}

TEST_F(Download, workspace_downloads_answer_raw_bytes_or_the_named_base64) {
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once. FF is never valid in UTF-8, so these bytes could not travel as plain JSON
  // text.
  std::string const binary("\x00\x01\xFF\n\r", 5);
  write(root_ / "docs" / "Report.PDF", binary);
  write(root_ / "b.jpg", "jpeg bytes");
  // The link and its target have different extensions on purpose. The answer must carry the name
  // and type of the path asked for, a.png and image/png, with the bytes of b.jpg.
  stdfs::create_symlink(root_ / "b.jpg", root_ / "a.png");
  write(root_ / "empty", "");
  write(external() / "secret.txt", "outside");
  stdfs::create_symlink(external() / "secret.txt", root_ / "leak.txt");
  json::string const ws = root_.c_str();

  EXPECT_EQ(text_of(call_bytes("cmd_workspace_download_bytes", {{"workspace", ws}, {"path", "docs/Report.PDF"}})), binary);
  auto file = call("cmd_workspace_download_file", {{"workspace", ws}, {"path", "docs/Report.PDF"}});
  ASSERT_TRUE(file) << error_text(file);
  EXPECT_EQ(json::serialize(*file),
            R"({"name":"Report.PDF","mimeType":"application/pdf","data":")" + text::base64_encode(binary) + "\"}");
  auto linked = call("cmd_workspace_download_file", {{"workspace", ws}, {"path", "a.png"}});
  ASSERT_TRUE(linked) << error_text(linked);
  EXPECT_EQ(linked->at("name"), "a.png");
  EXPECT_EQ(linked->at("mimeType"), "image/png");
  EXPECT_EQ(linked->at("data"), json::value(text::base64_encode("jpeg bytes")));
  auto empty = call("cmd_workspace_download_file", {{"workspace", ws}, {"path", "empty"}});
  ASSERT_TRUE(empty) << error_text(empty);
  // An empty file is a success with empty data, not an error.
  EXPECT_EQ(empty->at("data"), "");

  struct Case {
    char const* workspace;
    char const* path;
    char const* error;
  };
  // A null workspace stands for the fixture's own root. The first row is wrong twice, with a
  // relative workspace and a blank path, and fixes which error wins. The last shows that a leading
  // space stays part of the name here, unlike in the local downloads below.
  Case const refusals[] = {
      {"relative/ws", "  ", "Missing path"},
      {nullptr, "/etc/passwd", "Path must be relative to workspace root"},
      {nullptr, "../x", "Path escapes workspace root"},
      {nullptr, "leak.txt", "Path escapes workspace root via symlink"},
      {nullptr, "missing.txt", "File not found"},
      {nullptr, "docs", "Not a regular file"},
      {nullptr, " docs/Report.PDF", "File not found"},
  };
  for (auto const& c : refusals) {
    json::object args{{"workspace", c.workspace ? json::string(c.workspace) : ws}, {"path", c.path}};
    // Both commands must refuse with the same text. The arguments are passed by copy, so the
    // second call gets the same object.
    EXPECT_EQ(error_text(call_bytes("cmd_workspace_download_bytes", args)), c.error) << c.path;
    EXPECT_EQ(error_text(call("cmd_workspace_download_file", args)), c.error) << c.path;
  }
}

TEST_F(Download, local_downloads_trim_the_path_and_take_only_what_the_open_check_admits) {
  write(home() / "notes.txt", "from home");
  write(external() / "far.txt", "far away");
  // A space in front and a tab behind, so trimming has to work at both ends and cover more than
  // spaces.
  json::string const padded = (" " + (home() / "notes.txt").string() + "\t").c_str();

  EXPECT_EQ(text_of(call_bytes("cmd_download_local_bytes", {{"fullPath", padded}})), "from home");
  // A null workspace must be accepted just like the missing key in the call above.
  auto file = call("cmd_download_local_file", {{"fullPath", padded}, {"workspace", nullptr}});
  ASSERT_TRUE(file) << error_text(file);
  EXPECT_EQ(file->at("name"), "notes.txt");
  EXPECT_EQ(file->at("mimeType"), "application/octet-stream");

  EXPECT_EQ(error_text(call_bytes("cmd_download_local_bytes", {{"fullPath", " "}})), "Missing path");
  // The same file is asked for twice. Alone it is refused, and with its own folder named as the
  // workspace it is admitted, so the optional workspace widens what may be read.
  EXPECT_EQ(error_text(call_bytes("cmd_download_local_bytes", {{"fullPath", (external() / "far.txt").c_str()}})),
            "Path not allowed");
  EXPECT_EQ(text_of(call_bytes("cmd_download_local_bytes",
                               {{"fullPath", (external() / "far.txt").c_str()}, {"workspace", external().c_str()}})),
            "far away");
  EXPECT_EQ(error_text(call("cmd_download_local_file", {{"fullPath", "notes.txt"}})), "Path must be absolute");
}

// Each row saves over docs/a.md (holding "line\n") and checks what the folder holds after.
TEST_F(Download, a_save_replaces_the_file_only_when_it_still_holds_the_expected_text) {
  // error also selects the branch in the loop: null means that the save must succeed, a text that
  // it must be refused with exactly that text.
  struct Case {
    char const* name;
    char const* path;
    std::string content;
    std::optional<std::string> expected;
    char const* error;  // nullptr: saved
  };
  // Exactly at the limit, so this must be saved, while one more "x" must be refused. The oversized
  // row also names a missing file, which shows that the size is reported ahead of the file's
  // absence.
  std::string const largest(kSaveLimitBytes, 'x');
  // The expected text must match the whole file: "lin" is only a prefix of "line\n" and "line"
  // lacks its line break, so both are refused. An empty expected text is still a text to compare,
  // and is not the same as giving none.
  Case const cases[] = {
      {"expected matches", "a.md", "new", "line\n", nullptr},
      {"no expected text", "a.md", "new", std::nullopt, nullptr},
      {"path trimmed", " a.md ", "new", "line\n", nullptr},
      {"largest content", "a.md", largest, std::nullopt, nullptr},
      {"final line break differs", "a.md", "new", "line", "File changed externally"},
      {"file grew", "a.md", "new", "lin", "File changed externally"},
      {"empty expected text", "a.md", "new", "", "File changed externally"},
      {"content too large", "missing.md", largest + "x", std::nullopt, "Content too large"},
      {"blank path", "  ", "new", std::nullopt, "path is required"},
      {"missing file", "missing.md", "new", std::nullopt, "File not found"},
      {"folder", "sub", "new", std::nullopt, "Not a regular file"},
      {"pipe", "pipe", "new", std::nullopt, "Not a regular file"},
      {"escape", "../a.md", "new", std::nullopt, "Path escapes workspace root"},
      {"link outside", "out.md", "new", std::nullopt, "Path escapes workspace root via symlink"},
  };
  write(external() / "out.md", "outside");
  for (auto const& c : cases) {
    // A row that saved has changed this file, so it is reset each time. The pipe and the link are
    // made once, since creating either over an existing entry fails.
    write(root_ / "a.md", "line\n");
    stdfs::create_directories(root_ / "sub");
    if (!stdfs::exists(root_ / "pipe")) ::mkfifo((root_ / "pipe").c_str(), 0600);
    if (!stdfs::is_symlink(root_ / "out.md")) stdfs::create_symlink(external() / "out.md", root_ / "out.md");
    json::object args{{"workspace", root_.c_str()}, {"path", c.path}, {"content", c.content}};
    // The key is left out altogether when the row has no expected text, so an absent key and an
    // empty string are tested as different requests.
    if (c.expected) args["expectedContent"] = *c.expected;
    auto const saved = call("cmd_workspace_save_file", std::move(args));
    if (c.error) {
      EXPECT_EQ(error_text(saved), c.error) << c.name;
      // A refused save must leave the old text in place, also when the row named some other path.
      EXPECT_EQ(read(root_ / "a.md"), "line\n") << c.name;
    } else {
      ASSERT_TRUE(saved) << c.name << ": " << error_text(saved);
      // Success carries no data: the command answers JSON null.
      EXPECT_EQ(*saved, nullptr) << c.name;
      EXPECT_EQ(read(root_ / "a.md"), c.content) << c.name;
    }
    EXPECT_EQ(read(external() / "out.md"), "outside") << c.name;
    // The same four names must remain after every row, saved or refused. A leftover temporary file
    // would add a fifth, and a row naming missing.md must not create it.
    EXPECT_EQ(listing(), (std::set<std::string>{"a.md", "out.md", "pipe", "sub"})) << c.name;
  }
}

// The save has to act on the file behind the link. Replacing the entry at the requested path would
// turn env-link into a regular file and leave real/.env with its old text.
TEST_F(Download, a_save_through_a_link_replaces_the_linked_file_and_keeps_its_mode) {
  write(root_ / "real" / ".env", "KEY=1");
  ::chmod((root_ / "real" / ".env").c_str(), 0600);
  stdfs::create_symlink(root_ / "real" / ".env", root_ / "env-link");
  // The expected text is that of the linked file, so the comparison has to follow the link as
  // well.
  auto saved = call("cmd_workspace_save_file", {{"workspace", root_.c_str()}, {"path", "env-link"}, {"content", "KEY=2"},
                                                {"expectedContent", "KEY=1"}});
  ASSERT_TRUE(saved) << error_text(saved);
  EXPECT_TRUE(stdfs::is_symlink(root_ / "env-link"));
  EXPECT_EQ(read(root_ / "real" / ".env"), "KEY=2");
  // The file holds new content but must still be 0600. With the default mode of a newly created
  // file, others might be able to read it.
  EXPECT_EQ(stdfs::status(root_ / "real" / ".env").permissions(), stdfs::perms(0600));
}

}  // namespace
}  // namespace quillop::workspace_files::download
