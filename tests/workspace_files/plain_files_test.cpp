// The plain file commands by absolute path: the shared path check, reads of regular files
// only and within 50 MiB, writes that replace the file at its real location whole and keep
// its mode, deletes, and the opener.
#include "workspace_files/plain_files.hpp"

#include "framework/shell_open.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "text/base64.hpp"
#include "workspace_files/io_commands.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>

namespace quillop::workspace_files::plain_files {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using test_support::error_text;

class PlainFiles : public testing::ScratchHome {
 protected:
  framework::CommandResult call(std::string_view name, std::string const& path) {
    return harness_.call(commands_, name, json::value(json::object{{"path", path}}));
  }
  framework::CommandResult write_call(std::string const& path, std::string const& content) {
    return harness_.call(commands_, "cmd_write_workspace_file",
                         json::value(json::object{{"path", path}, {"content", content}}));
  }
  // Sorted, because directory iteration has no fixed order and the tests compare whole lists.
  static std::vector<std::string> entries_in(stdfs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Turns success and failure into one string, so a table can hold both. JSON keeps its quotes, so
  // an answer of null and the text "null" stay different.
  static std::string shown(framework::CommandResult const& result) {
    return result ? json::serialize(*result) : "error: " + error_text(result);
  }

  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
  // The whole command list is kept, and each call picks one by name.
  std::vector<framework::Command> const commands_ = io_commands();
};

TEST_F(PlainFiles, every_command_but_the_opener_passes_the_shared_path_check) {
  write(home() / ".ssh" / "id", "key");
  for (char const* name : {"cmd_write_workspace_file", "cmd_read_workspace_file", "cmd_read_file_base64",
                           "cmd_delete_workspace_file"}) {
    // content is sent to all four commands although the write is the one that stores it, so a
    // single helper serves the loop.
    auto const with = [&](std::string const& path) {
      return harness_.call(commands_, name, json::value(json::object{{"path", path}, {"content", "x"}}));
    };
    EXPECT_EQ(error_text(with("notes.md")), "Path must be absolute") << name;
    EXPECT_EQ(error_text(with("/etc/quillop-test")), "Access denied: protected system directory") << name;
    EXPECT_EQ(error_text(with((home() / ".ssh" / "id").string())), "Access denied: protected credential directory")
        << name;
  }
  // Both the write and the delete were aimed at this file, so unchanged content shows that the
  // refusal came before any change.
  EXPECT_EQ(read(home() / ".ssh" / "id"), "key");
}

TEST_F(PlainFiles, writes_read_back_and_deletes_by_the_normalised_path) {
  // The folder a does not exist, so the system itself could not follow this path. It works because
  // the dots are removed from the text first, and the write must not create a on the way.
  std::string const dotted = (home() / "a" / ".." / "b.md").string();
  EXPECT_EQ(shown(write_call(dotted, "bee")), "null");
  EXPECT_EQ(read(home() / "b.md"), "bee");
  EXPECT_FALSE(stdfs::exists(home() / "a"));
  EXPECT_EQ(shown(call("cmd_read_workspace_file", dotted)), "\"bee\"");

  std::string const deep = (home() / "new" / "dir" / "file.txt").string();
  // Missing parent folders are created by this command. The byte order mark must survive both
  // ways, as stripping it would change the file on the next save. The literal is split because "d"
  // and "e" are hex digits and would be read as part of the last escape.
  EXPECT_EQ(shown(write_call(deep, "\xEF\xBB\xBF" "deep")), "null");
  EXPECT_EQ(shown(call("cmd_read_workspace_file", deep)), "\"\xEF\xBB\xBF" "deep\"");

  // The length is given because the first byte is a NUL, which would otherwise end the string at
  // once.
  write(home() / "bytes.bin", std::string("\x00\xFF\xFE", 3));
  write(home() / "empty", "");
  std::string const bytes = (home() / "bytes.bin").string();
  std::string const missing = (home() / "missing.md").string();
  struct Case {
    char const* command;
    std::string path;
    std::string answer;
  };
  // The order matters: empty is read before it is deleted, and its second delete answers false
  // because the first has removed it. A missing file is null for the text read but an error for
  // the base64 read. In bytes.bin the NUL at index 0 is valid UTF-8 and 0xFF at index 1 is not,
  // hence the index in the message.
  Case const cases[] = {
      {"cmd_read_workspace_file", missing, "null"},
      {"cmd_read_file_base64", missing, "error: Failed to read " + missing + ": No such file or directory"},
      {"cmd_read_workspace_file", bytes,
       "error: Failed to read " + bytes + ": File is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"cmd_read_file_base64", bytes, "\"" + text::base64_encode(std::string("\x00\xFF\xFE", 3)) + "\""},
      {"cmd_read_workspace_file", (home() / "empty").string(), "\"\""},
      {"cmd_read_file_base64", (home() / "empty").string(), "\"\""},
      {"cmd_read_workspace_file", home().string(), "error: Failed to read " + home().string() + ": Not a regular file"},
      {"cmd_delete_workspace_file", (home() / "empty").string(), "true"},
      {"cmd_delete_workspace_file", (home() / "empty").string(), "false"},
      {"cmd_delete_workspace_file", missing, "false"},
      {"cmd_delete_workspace_file", (home() / "new").string(),
       "error: Failed to delete " + (home() / "new").string() + ": Is a directory"},
  };
  for (auto const& c : cases) EXPECT_EQ(shown(call(c.command, c.path)), c.answer) << c.command << " " << c.path;
  // The refused delete must not have removed anything below the folder either.
  EXPECT_TRUE(stdfs::is_directory(home() / "new" / "dir"));
}

// A named pipe would hold a reading thread for good, and a file of any size would be read
// whole: reads take regular files of at most 50 MiB, and answer at once for a pipe.
TEST_F(PlainFiles, reads_refuse_what_is_not_a_regular_file_or_is_too_large) {
  ::mkfifo((home() / "pipe").c_str(), 0600);
  write(home() / "limit.bin", "");
  // resize_file sets the length without the test having to build the content; the added bytes read
  // as zeros.
  stdfs::resize_file(home() / "limit.bin", kReadLimitBytes);
  write(home() / "over.bin", "");
  stdfs::resize_file(home() / "over.bin", kReadLimitBytes + 1);
  std::string const pipe = (home() / "pipe").string();
  std::string const over = (home() / "over.bin").string();
  for (char const* name : {"cmd_read_workspace_file", "cmd_read_file_base64"}) {
    EXPECT_EQ(error_text(call(name, pipe)), "Failed to read " + pipe + ": Not a regular file") << name;
    EXPECT_EQ(error_text(call(name, over)), "Failed to read " + over + ": File too large to preview (max 50 MB)")
        << name;
  }
  // Zero bytes are valid UTF-8, so the text read accepts the file, and a size of exactly the limit
  // still passes.
  auto const limit = call("cmd_read_workspace_file", (home() / "limit.bin").string());
  ASSERT_TRUE(limit) << error_text(limit);
  EXPECT_EQ(limit->as_string().size(), kReadLimitBytes);
}

TEST_F(PlainFiles, a_write_replaces_the_file_at_its_real_location_and_keeps_its_mode) {
  write(home() / "real" / ".env", "KEY=1");
  ::chmod((home() / "real" / ".env").c_str(), 0600);
  stdfs::create_symlink(home() / "real" / ".env", home() / "env-link");
  ASSERT_EQ(shown(write_call((home() / "env-link").string(), "KEY=2")), "null");
  // A rename onto the path as given would have put a regular file in the link's place. The link
  // survives because the replacement happens where it points.
  EXPECT_TRUE(stdfs::is_symlink(home() / "env-link"));
  EXPECT_EQ(read(home() / "real" / ".env"), "KEY=2");
  EXPECT_EQ(stdfs::status(home() / "real" / ".env").permissions(), stdfs::perms(0600));
  // The temporary is staged beside the real file, so this is the folder where a leftover would
  // show.
  EXPECT_EQ(entries_in(home() / "real"), std::vector<std::string>{".env"});

  ::mkfifo((home() / "pipe").c_str(), 0600);
  std::string const pipe = (home() / "pipe").string();
  EXPECT_EQ(error_text(write_call(pipe, "x")), "Failed to write " + pipe + ": Not a regular file");
  // Replacing by rename would have turned the pipe into a regular file without any error, so the
  // type has to be checked before the write.
  EXPECT_TRUE(stdfs::is_fifo(home() / "pipe"));
}

// A write that fails half-way (here: past the process's file-size limit) leaves the old
// file whole and no temporary beside it.
TEST_F(PlainFiles, a_failed_write_leaves_the_old_file_whole) {
  // Written before the limit is lowered, since these 11 bytes would not fit under it.
  write(home() / "keep" / "doc.md", "old content");
  struct sigaction ignore {}, previous {};
  // By default this signal ends the process. Once it is ignored, a write past the limit fails with
  // an error that the command can report.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit before {};
  ::getrlimit(RLIMIT_FSIZE, &before);
  // Lowers the soft limit and leaves the hard one alone, so an unprivileged process can raise it
  // again afterwards.
  rlimit small = before;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept and checked after both settings are restored, because the limit holds for
  // the whole process and would also hit test output that goes to a file. The 24 bytes given here
  // exceed the limit of 4.
  auto const written = write_call((home() / "keep" / "doc.md").string(), "far more than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(error_text(written), "Failed to write " + (home() / "keep" / "doc.md").string() + ": File too large");
  EXPECT_EQ(read(home() / "keep" / "doc.md"), "old content");
  EXPECT_EQ(entries_in(home() / "keep"), std::vector<std::string>{"doc.md"});
}

TEST_F(PlainFiles, the_opener_gets_the_canonical_path_of_an_existing_file) {
  auto const record = home() / "opened";
  // Records the argument count and the first argument, then renames the finished file into place
  // so that the polling loop below cannot read half of it.
  auto const script = write(home() / "opener",
                            "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() + ".part'\nmv '" +
                                record.string() + ".part' '" + record.string() + "'\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  harness_.app().manage(std::make_shared<framework::ShellOpen>(script.string()));
  write(home() / "docs" / "my file.c", "int x;");
  stdfs::create_symlink(home() / "docs" / "my file.c", home() / "link.c");

  std::string const missing = (home() / "nope.c").string();
  EXPECT_EQ(error_text(call("cmd_open_file", missing)), "Invalid path '" + missing + "': No such file or directory");
  // The path is normalised before it is reported, so the trailing dot does not appear in the
  // message.
  EXPECT_EQ(error_text(call("cmd_open_file", (home() / "docs" / ".").string())),
            "Not a file: " + (home() / "docs").string());
  // Checked before the successful call, which creates this file.
  EXPECT_FALSE(stdfs::exists(record));

  // The dots lead back to home and link.c leads into docs, so both steps are needed to reach the
  // path expected below.
  ASSERT_EQ(shown(call("cmd_open_file", (home() / "docs" / ".." / "link.c").string())), "null");
  // The script runs as a process of its own and may still be working when the command answers, so
  // the test polls, with a limit in case it never finishes.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stdfs::exists(record) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A count of 1 shows that the space in the name did not split the path into two arguments.
  EXPECT_EQ(read(record), "1|" + (home() / "docs" / "my file.c").string());
}

}  // namespace
}  // namespace quillop::workspace_files::plain_files
