/*
 * Runs the open and reveal commands through the command harness against a shell script that takes
 * the place of the system opener. The script writes what it was given to a record file, and the
 * tests wait for that file and compare it with the path the command should have resolved to.
 * Refused calls are judged by their error text and by the record staying absent. The last test
 * does without the fixture, since it needs one harness with no opener and one whose opener cannot
 * be started.
 */
#include "workspace_files/open_commands.hpp"

#include "framework/shell_open.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace quillop::workspace_files {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::error_text;

// The commands against an opener that records its arguments: the count, then one per line.
class OpenCommands : public testing::ScratchHome {
 protected:
  // The four files lie in places the path rules tell apart: the project, a credential folder, the
  // temporary folder, and a folder that is refused unless a workspace names it.
  OpenCommands() {
    write(project() / "src" / "my file.c", "int main;");
    write(home() / ".ssh" / "id_ed25519", "key");
    write(temporary() / "download.bin", "b");
    write(external() / "elsewhere.txt", "e");
    fs::path const opener = external() / "opener";
    // The list is written under a .part name and then renamed, so opened(), which polls for the
    // final name, cannot read a half-written record. The quoted "$@" keeps an argument with a
    // space in it on one line.
    write(opener, "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$@\"; } > '" + record().string() +
                      ".part' && mv '" + record().string() + ".part' '" + record().string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    harness_.app().manage(std::make_shared<framework::ShellOpen>(opener.string()));
  }

  fs::path project() const { return home() / "project"; }
  fs::path record() const { return external() / "opened"; }

  framework::CommandResult call(std::string_view name, json::object args) {
    return harness_.call(open_commands(), name, json::value(std::move(args)));
  }

  // The opener's arguments once it has run; empty when it has not within a generous while.
  std::vector<std::string> opened() {
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::vector<std::string> lines;
    std::istringstream in(read(record()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The next case polls for the same name, so a record left here would be taken for that case's
    // answer.
    fs::remove(record());
    return lines;
  }

  // Declared before harness_, which is built from it; members are destroyed in reverse order, so
  // the runtime also outlives the harness.
  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(OpenCommands, HandTheCanonicalTargetToTheOpenerAsOneArgument) {
  fs::create_directory_symlink(project() / "src", project() / "src-link");
  std::string const workspace = project().string();
  struct Case {
    char const* command;
    json::object args;
    fs::path argument;
  };
  // Outer blanks are dropped while the space inside "my file.c" stays, and src-link is replaced by
  // the real src. elsewhere.txt passes because the workspace argument names its folder; a null
  // workspace counts as none given.
  Case const cases[] = {
      {"cmd_workspace_open_with_default", {{"workspace", workspace}, {"path", " src/my file.c "}},
       project() / "src" / "my file.c"},
      {"cmd_workspace_open_with_default", {{"workspace", workspace}, {"path", "src-link/my file.c"}},
       project() / "src" / "my file.c"},
      // Revealing opens the folder that holds the entry; a blank path is the root itself.
      {"cmd_workspace_open_in_finder", {{"workspace", workspace}, {"path", "src/my file.c"}}, project() / "src"},
      {"cmd_workspace_open_in_finder", {{"workspace", workspace}, {"path", "  "}}, home()},
      {"cmd_open_path_with_default", {{"fullPath", "\t" + (temporary() / "download.bin").string() + " "}},
       temporary() / "download.bin"},
      {"cmd_open_path_external", {{"fullPath", (project() / "src" / "my file.c").string()}, {"workspace", nullptr}},
       project() / "src"},
      {"cmd_open_path_with_default",
       {{"fullPath", (external() / "elsewhere.txt").string()}, {"workspace", external().string()}},
       external() / "elsewhere.txt"},
  };
  for (auto const& c : cases) {
    auto answer = call(c.command, c.args);
    // Ends the test at the first refusal, as opened() would otherwise wait its full 20 seconds for
    // a script that was not started.
    ASSERT_TRUE(answer) << c.command << " " << json::serialize(c.args) << ": " << error_text(answer);
    EXPECT_EQ(*answer, json::parse(R"({"success":true})"));
    // The leading "1" is the argument count: a path split at its space would give "2" and two
    // lines.
    EXPECT_EQ(opened(), (std::vector<std::string>{"1", c.argument.string()}))
        << c.command << " " << json::serialize(c.args);
  }
}

TEST_F(OpenCommands, RefuseWithTheChecksTextsAndStartNothing) {
  std::string const workspace = project().string();
  struct Case {
    char const* command;
    json::object args;
    std::string error;
  };
  // A path of blanks, the wide space U+3000 included, counts as missing. elsewhere.txt is refused
  // here without a workspace, and "/" cannot be used as a workspace to widen what is allowed.
  Case const cases[] = {
      {"cmd_workspace_open_in_finder", {{"workspace", workspace}, {"path", "../x"}}, "Path escapes workspace root"},
      {"cmd_workspace_open_with_default", {{"workspace", workspace}, {"path", "missing.c"}}, "File not found"},
      {"cmd_workspace_open_with_default", {{"workspace", (project() / "src" / "my file.c").string()}, {"path", ""}},
       "Workspace path is not a directory or does not exist: " + (project() / "src" / "my file.c").string()},
      {"cmd_open_path_external", {{"fullPath", " \u3000 "}}, "fullPath is required"},
      {"cmd_open_path_external", {{"fullPath", "project/src"}}, "Path must be absolute"},
      {"cmd_open_path_with_default", {{"fullPath", (home() / "nothing").string()}}, "File or folder not found"},
      {"cmd_open_path_with_default", {{"fullPath", (home() / ".ssh" / "id_ed25519").string()}},
       "Access denied: protected credential directory"},
      {"cmd_open_path_external", {{"fullPath", (external() / "elsewhere.txt").string()}}, "Path not allowed"},
      {"cmd_open_path_external", {{"fullPath", (home() / "project").string()}, {"workspace", "/"}},
       "Workspace root must not be a filesystem root"},
  };
  for (auto const& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_EQ(error_text(answer), c.error) << c.command << " " << json::serialize(c.args);
  }
  // Looks directly instead of calling opened(), which would wait out its deadline. Nothing in the
  // loop removes the record, so one written during any case would still be here.
  EXPECT_FALSE(fs::exists(record()));
  // With the key absent altogether the arguments fail to decode, which gives a different text from
  // the blank fullPath above.
  EXPECT_TRUE(error_text(call("cmd_open_path_external", {})).starts_with("invalid args `fullPath`"));
}

TEST(OpenCommandsWithoutOpener, SayWhichOpeningFailed) {
  process::testing::TemporaryFolder folder;
  // The temporary folder may itself be reached through a link, as on macOS, so the path is
  // resolved first.
  fs::path const file = fs::canonical(folder.path()) / "a.txt";
  std::ofstream(file) << "a";
  // Makes the folder the temporary one, where a path is accepted without a workspace, so the call
  // gets past the path check to the opening step.
  process::testing::ScopedVariable temporary("TMPDIR", fs::canonical(folder.path()).string());
  runtime::Runtime runtime;

  test_support::CommandHarness unregistered(runtime);
  auto answer = unregistered.call(open_commands(), "cmd_open_path_external",
                                  json::value(json::object{{"fullPath", file.string()}}));
  EXPECT_EQ(error_text(answer), "open -R failed: no opener is registered");

  test_support::CommandHarness missing(runtime);
  // The opener is registered but its program does not exist, so the failure comes from starting it
  // and carries the system's reason.
  missing.app().manage(std::make_shared<framework::ShellOpen>((folder.path() / "no-such-opener").string()));
  answer = missing.call(open_commands(), "cmd_open_path_with_default",
                        json::value(json::object{{"fullPath", file.string()}}));
  EXPECT_TRUE(error_text(answer).starts_with("open failed: No such file or directory"))
      << error_text(answer);
}

}  // namespace
}  // namespace quillop::workspace_files
