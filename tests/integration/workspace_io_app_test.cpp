// The staged application's file reading and writing commands through `quillop-ipc`, with a
// temporary HOME and a workspace inside it: raw bytes written as they are, saves and their
// refusals, the kept permission bits, planted links under the temporary names, reads that
// refuse a named pipe, and the UTF-8 check of a preview.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

class WorkspaceIoApp : public ::testing::Test {
 protected:
  // The workspace must exist before the launch. A fatal failure inside `launch_app` would only
  // return from that function; the macro passes it on, so the test body is not run without an
  // application.
  void SetUp() override {
    stdfs::create_directories(workspace());
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app));
  }

  stdfs::path workspace() const { return home.path / "ws"; }
  void put(std::string const& relative, std::string const& bytes) const {
    stdfs::create_directories((workspace() / relative).parent_path());
    std::ofstream(workspace() / relative, std::ios::binary) << bytes;
  }
  // The run is returned untouched, because these tests compare exact bytes, exit codes and both
  // output streams. Each caller names its own workspace, since some commands take a full path
  // instead.
  IpcToolRun ipc(std::string const& command, json::object args) const {
    return run_ipc_tool(home.path, command, json::serialize(args));
  }
  // Hidden names are listed as well, so a temporary file left beside a saved one shows up as an
  // extra name.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (auto const& entry : stdfs::directory_iterator(workspace())) names.insert(entry.path().filename());
    return names;
  }
  // The mask removes the file type and keeps the permission bits with the set-id and sticky bits.
  // A failed `stat` gives 0, which matches no mode that these tests expect.
  static mode_t mode_of(stdfs::path const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
};

TEST_F(WorkspaceIoApp, byte_downloads_reach_standard_output_raw_and_base64_downloads_as_json) {
  std::string binary;
  // Every byte value occurs once, the zero byte included, followed by a mix of line endings.
  // Output cut at a zero, converted as text or given an extra newline would no longer be equal.
  for (int value = 0; value < 256; ++value) binary.push_back(static_cast<char>(value));
  binary += "\n\r\n";
  put("docs/blob.bin", binary);
  put("empty", "");

  auto const bytes = ipc("cmd_workspace_download_bytes", {{"workspace", workspace().c_str()}, {"path", "docs/blob.bin"}});
  EXPECT_EQ(bytes.exit_code, 0) << bytes.err;
  EXPECT_EQ(bytes.out, binary);
  // This command takes a full path without a workspace, and the blanks around the path are
  // trimmed.
  auto const local = ipc("cmd_download_local_bytes", {{"fullPath", " " + (workspace() / "docs/blob.bin").string() + " "}});
  EXPECT_EQ(local.exit_code, 0) << local.err;
  EXPECT_EQ(local.out, binary);
  // An empty file is a success with no output, so the exit code is what tells it from a failure.
  auto const nothing = ipc("cmd_workspace_download_bytes", {{"workspace", workspace().c_str()}, {"path", "empty"}});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "");

  auto const refused = ipc("cmd_workspace_download_bytes", {{"workspace", workspace().c_str()}, {"path", "../x"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Path escapes workspace root\n");
  // Nothing may reach standard output on a refusal, or a caller that redirects it would take the
  // text for file content.
  EXPECT_EQ(refused.out, "");

  auto const named = ipc("cmd_workspace_download_file", {{"workspace", workspace().c_str()}, {"path", "docs/blob.bin"}});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  // Unlike the raw download, the JSON answer ends with a newline, and "name" is only the last part
  // of the path.
  EXPECT_EQ(named.out, R"({"name":"blob.bin","mimeType":"application/octet-stream","data":")" +
                           text::base64_encode(binary) + "\"}\n");
}

TEST_F(WorkspaceIoApp, a_stale_save_is_refused_and_a_kept_one_keeps_the_files_mode) {
  put(".env", "KEY=1\n");
  ::chmod((workspace() / ".env").c_str(), 0600);
  auto const save = [&](std::string const& content, std::string const& expected) {
    return ipc("cmd_workspace_save_file", {{"workspace", workspace().c_str()},
                                           {"path", ".env"},
                                           {"content", content},
                                           {"expectedContent", expected}});
  };
  // The expected text lacks just the final newline of what is on disk, so the comparison must be
  // exact to the byte.
  auto const stale = save("KEY=2\n", "KEY=1");
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(stale.err, "File changed externally\n");
  EXPECT_EQ(read_text(workspace() / ".env"), "KEY=1\n");
  // A refused save must leave no temporary file behind either.
  EXPECT_EQ(listing(), std::set<std::string>{".env"});

  auto const saved = save("KEY=2\n", "KEY=1\n");
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, "null\n");
  EXPECT_EQ(read_text(workspace() / ".env"), "KEY=2\n");
  // A save that puts a new file in the old one's place gets default permissions unless they are
  // carried over, which could open a 0600 file to other users.
  EXPECT_EQ(mode_of(workspace() / ".env"), 0600u);
  EXPECT_EQ(listing(), std::set<std::string>{".env"});

  // This command takes a full path and no expected content, so there is no comparison with the
  // disk, but the mode must be kept all the same.
  auto const written = ipc("cmd_write_workspace_file", {{"path", (workspace() / ".env").string()}, {"content", "KEY=3\n"}});
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(read_text(workspace() / ".env"), "KEY=3\n");
  EXPECT_EQ(mode_of(workspace() / ".env"), 0600u);
  EXPECT_EQ(listing(), std::set<std::string>{".env"});
}

TEST_F(WorkspaceIoApp, planted_links_under_the_temporary_names_keep_their_targets) {
  put("notes.md", "old");
  stdfs::path const victim = home.path / "victim.txt";
  std::ofstream(victim) << "precious";
  std::set<std::string> expected = {"notes.md"};
  // A hundred names carrying the application's process number are taken in advance. Even numbers
  // link to a file that exists and would be overwritten; odd ones link to a missing file, such as
  // `made-3`, that writing through the link would create.
  for (int n = 0; n < 100; ++n) {
    std::string const name = ".notes.md.quillop-" + std::to_string(app->pid()) + "-" + std::to_string(n) + ".tmp";
    stdfs::create_symlink(n % 2 == 0 ? victim : home.path / ("made-" + std::to_string(n)), workspace() / name);
    expected.insert(name);
  }
  auto const saved = ipc("cmd_workspace_save_file", {{"workspace", workspace().c_str()},
                                                     {"path", "notes.md"},
                                                     {"content", "new"},
                                                     {"expectedContent", "old"}});
  // The save must still succeed with all these names taken.
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(read_text(workspace() / "notes.md"), "new");
  EXPECT_EQ(read_text(victim), "precious");
  for (int n = 1; n < 100; n += 2) EXPECT_FALSE(stdfs::exists(home.path / ("made-" + std::to_string(n)))) << n;
  EXPECT_EQ(listing(), expected);
  // `listing` compares names only, so a link replaced by a plain file of the same name would pass
  // there and is caught here.
  for (auto const& name : expected) {
    if (name == "notes.md") continue;
    EXPECT_TRUE(stdfs::is_symlink(workspace() / name)) << name;
  }
}

TEST_F(WorkspaceIoApp, reads_refuse_a_named_pipe_at_once_and_previews_name_the_bad_utf8) {
  // Nothing ever writes to this pipe. Opening it for reading in the usual way would block, so a
  // command that did not look at the file type first would hang.
  ASSERT_EQ(::mkfifo((workspace() / "pipe").c_str(), 0600), 0);
  std::string const pipe = (workspace() / "pipe").string();
  for (char const* command : {"cmd_read_workspace_file", "cmd_read_file_base64"}) {
    auto const read = ipc(command, {{"path", pipe}});
    EXPECT_EQ(read.exit_code, 1) << command;
    EXPECT_EQ(read.err, "Failed to read " + pipe + ": Not a regular file\n") << command;
  }
  auto const download = ipc("cmd_workspace_download_bytes", {{"workspace", workspace().c_str()}, {"path", "pipe"}});
  EXPECT_EQ(download.err, "Not a regular file\n");

  // `\x65` is a plain "e", so "cafe " fills indexes 0 to 4 and the first bad byte is at 5. `\xE9`
  // opens a three-byte sequence in UTF-8, but "t" cannot continue it, so the invalid part is one
  // byte long.
  put("latin1.txt", std::string("caf\x65 \xE9t\xE9"));
  auto const preview = ipc("cmd_workspace_read_preview", {{"workspace", workspace().c_str()}, {"path", "latin1.txt"}});
  EXPECT_EQ(preview.exit_code, 1);
  EXPECT_EQ(preview.err, "File is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5\n");
  // The accented letter takes two bytes, so the size is 3 + 2 + 1 = 6 although the text has five
  // characters.
  put("utf8.txt", "caf\xC3\xA9\n");
  auto const text = ipc("cmd_read_local_preview", {{"fullPath", (workspace() / "utf8.txt").string()}});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "{\"content\":\"caf\xC3\xA9\\n\",\"name\":\"utf8.txt\",\"size\":6}\n");
}

}  // namespace
}  // namespace quillop::integration
