/*
 * Checks how the tool search path is assembled and how the user's login shell is asked for its
 * PATH. The SearchPath tests feed fixed sources into pure string building. The LoginShell tests
 * write small scripts that play the shell, and bound the question with a deadline on the manual
 * clock. The last test joins the two through ToolSearchPath, which remembers the shell's answer
 * for its own lifetime.
 */
#include "process/system_binary.hpp"

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace quillop::process::system_binary {
namespace {

using std::chrono::milliseconds;

// Splits as getline does: "a::b" keeps the empty middle piece, a trailing colon adds nothing, and
// an empty path gives no entries at all.
std::vector<std::string> entries_of(std::string const& path) {
  std::vector<std::string> entries;
  std::stringstream stream(path);
  for (std::string entry; std::getline(stream, entry, ':');) entries.push_back(entry);
  return entries;
}

// The order matters, since the test without other sources compares the whole list.
constexpr char const* kFixed[] = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                  "/usr/local/sbin",   "/usr/bin",           "/bin"};

TEST(SearchPath, builds_the_entries_in_order_without_repeating_added_ones) {
  // The folder of the executable, /opt/app/bin, yields ../Resources/nodejs/bin and nodejs/bin. Of
  // the fixed folders, /usr/bin and /bin are already present and are not added again. The login
  // shell offers four pieces: one repeats /usr/bin, one is empty, one repeats the nodejs folder,
  // and only .cargo/bin is new, so it comes last.
  auto const path = build_search_path(SearchPathSources{
      .inherited_path = "/usr/bin:/bin",
      .executable = "/opt/app/bin/quillop",
      .home = "/home/me",
      .login_shell_path = "/home/me/.cargo/bin:/usr/bin::/opt/app/bin/nodejs/bin",
  });
  EXPECT_EQ(path,
            "/usr/bin:/bin:/opt/app/Resources/nodejs/bin:/opt/app/bin/nodejs/bin:"
            "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:"
            "/home/me/.quillop/npm-global/bin:/home/me/.quillop/bin:/home/me/.local/bin:"
            "/home/me/.bun/bin:/home/me/.cargo/bin");
}

TEST(SearchPath, keeps_inherited_repeats_but_drops_empty_inherited_pieces) {
  auto const entries =
      entries_of(build_search_path(SearchPathSources{.inherited_path = "/a:/a::/b/"}));
  // Guards the iterator range and the index below, which would run past the end of a shorter list.
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 3),
            (std::vector<std::string>{"/a", "/a", "/b/"}));
  EXPECT_EQ(entries[3], "/opt/homebrew/bin");
}

TEST(SearchPath, without_path_executable_or_home_only_the_fixed_folders_remain) {
  auto const entries = entries_of(build_search_path(SearchPathSources{}));
  EXPECT_EQ(entries, std::vector<std::string>(std::begin(kFixed), std::end(kFixed)));
  // An empty inherited path behaves like an absent one and leaves no empty entry, which a shell
  // would read as the current directory.
  auto const empty = entries_of(build_search_path(SearchPathSources{.inherited_path = ""}));
  EXPECT_EQ(empty, entries);
}

TEST(SearchPath, an_executable_inside_a_bundle_adds_its_resource_folders_first) {
  auto const entries = entries_of(build_search_path(
      SearchPathSources{.executable = "/Applications/Quillop.app/Contents/MacOS/quillop"}));
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], "/Applications/Quillop.app/Contents/Resources/nodejs/bin");
  EXPECT_EQ(entries[1], "/Applications/Quillop.app/Contents/MacOS/nodejs/bin");
}

TEST(SearchPath, an_entry_with_a_colon_empties_the_whole_result) {
  // A colon separates entries in PATH and cannot be escaped, so a folder containing one would be
  // split into two wrong folders. The builder gives up on the whole string instead.
  EXPECT_EQ(build_search_path(SearchPathSources{.executable = "/opt/a:b/bin/quillop"}), "");
}

TEST(SearchPath, push_path_string_skips_empty_and_exact_duplicates_only) {
  std::vector<std::string> entries;
  push_path_string(entries, "/usr/bin");
  push_path_string(entries, "");
  push_path_string(entries, "/usr/bin");
  // Comparison is by exact text, so the trailing slash makes this a different entry.
  push_path_string(entries, "/usr/bin/");
  // The byte 0xFF is never valid in UTF-8; it comes out as the replacement character U+FFFD,
  // encoded EF BF BD.
  push_path_part(entries, std::filesystem::path("/x\xFFy"));
  EXPECT_EQ(entries, (std::vector<std::string>{"/usr/bin", "/usr/bin/", "/x\xEF\xBF\xBDy"}));
}

class LoginShell : public testing::ProcessTest {
 protected:
  // The fixture's login-shell deadline is 300 ms on its manual clock.
  std::optional<std::string> ask(std::string const& shell) { return ask_login_shell(shell, timings_, clock_); }

  // A fake login shell: checks its arguments, prints `before`, runs the command with the
  // given PATH, prints `after`, and exits with `code`.
  std::string fake_shell(std::string const& login_path, std::string const& before = "",
                         std::string const& after = "", int code = 0) {
    // The texts are placed inside single quotes, so they must not contain one. The fourth argument
    // is the command under test, run by an absolute /bin/sh because PATH has just been replaced.
    // Wrong flags exit with 9, which makes the question fail.
    std::string const body =
        "#!/bin/sh\n"
        "[ \"$1 $2 $3\" = \"-i -l -c\" ] || exit 9\n"
        "printf '%s' '" +
        before +
        "'\n"
        "PATH='" +
        login_path +
        "' /bin/sh -c \"$4\"\n"
        "printf '%s' '" +
        after +
        "'\n"
        "exit " +
        std::to_string(code) + "\n";
    // The counter gives each script its own file name, so one test can hold several shells.
    return write_script("shell-" + std::to_string(counter_++), body).string();
  }

 private:
  int counter_ = 0;
};

TEST_F(LoginShell, markers_isolate_the_path_from_noise_before_and_after) {
  // The noise includes a plausible PATH line and a byte that is not UTF-8; neither may end up in
  // the answer or spoil it.
  auto shell = fake_shell("/login/bin:/usr/bin", "Welcome!\nPATH=/wrong\n\xFF\n", "bye\n");
  EXPECT_EQ(ask(shell), "/login/bin:/usr/bin");
}

TEST_F(LoginShell, rejects_short_answers_failures_and_missing_markers) {
  EXPECT_EQ(ask(fake_shell("/abc:/defgh")), "/abc:/defgh") << "11 bytes are enough";
  EXPECT_EQ(ask(fake_shell("/abc:/defg")), std::nullopt) << "10 bytes are not";
  // The path itself is acceptable here; the exit code alone rejects it.
  EXPECT_EQ(ask(fake_shell("/login/bin:/usr/bin", "", "", 1)), std::nullopt);
  // This script ignores the command it is given, so a usable path is printed but no markers
  // surround it.
  auto no_markers = write_script("plain", "#!/bin/sh\necho /login/bin:/usr/bin\n");
  EXPECT_EQ(ask(no_markers.string()), std::nullopt);
  EXPECT_EQ(ask(""), std::nullopt);
  EXPECT_EQ(ask((home() / "missing-shell").string()), std::nullopt);
}

TEST_F(LoginShell, a_shell_that_hangs_is_killed_with_its_group_at_the_deadline) {
  // The sleep is a grandchild. Once its shell dies it is handed to the nearest subreaper, and only
  // as its parent can this process collect its status below.
  testing::become_child_subreaper();
  auto const pid_file = home() / "member.pid";
  auto shell =
      write_script("hang", "#!/bin/sh\nsleep 30 & echo $! > '" + pid_file.string() + "'\nwait\n");
  auto asking = std::async(std::launch::async, [&] { return ask(shell.string()); });
  // The shell hangs for 30 s; only the clock passing the deadline ends the question.
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code missing;
    auto const size = std::filesystem::file_size(pid_file, missing);
    // The redirection creates the file before echo writes to it, so existence alone does not mean
    // the pid is there.
    return !missing && size > 0;
  }));
  // The manual clock has not moved since the question began, so this lands at 299 of 300 ms and
  // the next step reaches the deadline exactly.
  clock_.advance(clock_span(timings_.login_shell_deadline) - milliseconds(1));
  EXPECT_EQ(asking.wait_for(milliseconds(0)), std::future_status::timeout) << "gave up before the deadline";
  clock_.advance(milliseconds(1));
  ASSERT_EQ(asking.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(asking.get(), std::nullopt);

  std::ifstream file(pid_file);
  pid_t member = 0;
  ASSERT_TRUE(file >> member);
  auto status = testing::reap_within(member, milliseconds(2000));
  ASSERT_TRUE(status.has_value());
  // Left alone, the sleep would end normally after 30 seconds; SIGKILL shows that the whole group
  // was hit and not just the shell.
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(LoginShellProgram, prefers_shell_then_the_password_database_then_bin_sh) {
  {
    testing::ScopedVariable shell("SHELL", "/usr/bin/fish");
    EXPECT_EQ(login_shell_program(), "/usr/bin/fish");
  }
  {
    // A variable that is set but empty still counts as set and is returned as it is, without
    // falling back to the password database.
    testing::ScopedVariable shell("SHELL", "");
    EXPECT_EQ(login_shell_program(), "");
  }
  {
    testing::ScopedVariable shell("SHELL", std::nullopt);
    passwd* entry = ::getpwuid(::getuid());
    std::string const expected =
        entry != nullptr && entry->pw_shell != nullptr && *entry->pw_shell != '\0' ? entry->pw_shell
                                                                                   : "/bin/sh";
    EXPECT_EQ(login_shell_program(), expected);
  }
}

TEST_F(LoginShell, the_login_shell_is_asked_once_per_search_path_owner) {
  auto const count_file = home() / "asked";
  // Each run appends a line to the count file, so its number of lines is the number of times the
  // shell was asked.
  auto shell = write_script("counting",
                            "#!/bin/sh\necho asked >> '" + count_file.string() +
                                "'\necho noise\nPATH=/login/only/bin:/usr/bin /bin/sh -c \"$4\"\n");
  testing::ScopedVariable shell_variable("SHELL", shell.string());
  testing::ScopedVariable path_variable("PATH", "/usr/bin:/bin");

  ToolSearchPath tools(timings_, clock_);
  auto const first = augmented_path(tools);
  auto const second = augmented_path(tools);
  EXPECT_EQ(tools.detect_shell_path(), "/login/only/bin:/usr/bin");
  EXPECT_EQ(first, second);
  auto const entries = entries_of(first);
  EXPECT_EQ(entries.front(), "/usr/bin");
  // The shell also reports /usr/bin, but that is already inherited, so its one new folder closes
  // the list.
  EXPECT_EQ(entries.back(), "/login/only/bin");
  EXPECT_NE(std::find(entries.begin(), entries.end(), (home() / ".local/bin").string()),
            entries.end());

  std::ifstream file(count_file);
  int lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  // Two built paths and one direct query have used this owner by now, yet the shell ran once.
  EXPECT_EQ(lines, 1);

  // Another owner keeps its own answer, so it asks again.
  ToolSearchPath other(timings_, clock_);
  EXPECT_EQ(other.detect_shell_path(), "/login/only/bin:/usr/bin");
  std::ifstream again(count_file);
  lines = 0;
  for (std::string line; std::getline(again, line);) ++lines;
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace quillop::process::system_binary
