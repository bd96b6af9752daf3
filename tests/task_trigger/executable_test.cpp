// Finding the program a command detector starts.

#include "task_trigger/executable.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::task_trigger {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so a test can name a file in a folder that does not exist
// yet. The permissions replace the file's mode as a whole: the default leaves read, write and
// execute for the owner alone, and passing only read and write gives a file nobody may execute.
void write_program(fs::path const& path, fs::perms permissions = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, permissions);
}

// `host_` is built from the folder of `resources_`, so `resources_` has to stay declared before
// it; members are constructed in this order.
class ResolveExecutable : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_;
  test_support::FakeResources resources_;
  test_support::TestHost host_{resources_.dir()};
};

TEST_F(ResolveExecutable, node_in_any_letter_case_is_the_applications_own_runtime) {
  fs::path const staged = resources_.dir() / "nodejs" / "bin" / "node";
  // Each spelling has to end at the same staged path. The last one mixes case, an ".EXE" ending, a
  // leading space and a trailing space and tab, so it is recognised only once the name is trimmed.
  for (std::string const name : {"node", "NODE", "Node.exe", " node.EXE \t"}) {
    auto const resolved = resolve_executable(host_, name);
    ASSERT_TRUE(resolved) << name << ": " << resolved.error();
    EXPECT_EQ(*resolved, staged) << name;
  }
}

TEST_F(ResolveExecutable, an_absolute_path_is_kept_as_given_without_looking_at_it) {
  struct Case {
    std::string executable;
    fs::path resolved;
  };
  // Another Node.js is not the application's, and a missing file fails only when started.
  Case const cases[] = {{"/usr/local/bin/node", "/usr/local/bin/node"},
                        {"/nowhere/detector", "/nowhere/detector"},
                        {"  /opt/check.sh ", "/opt/check.sh"}};
  // Only the surrounding spaces are taken off: "  /opt/check.sh " becomes "/opt/check.sh", with no
  // check that the file exists.
  for (auto const& c : cases) {
    auto const resolved = resolve_executable(host_, c.executable);
    ASSERT_TRUE(resolved) << c.executable << ": " << resolved.error();
    EXPECT_EQ(*resolved, c.resolved) << c.executable;
  }
}

TEST_F(ResolveExecutable, a_bare_name_is_found_on_the_childrens_search_path) {
  fs::path const tools = scratch_ / "tools";
  write_program(tools / "quillop-test-detector");
  // Only this process's own PATH is changed here, so the program is found only if the children's
  // search path takes in that variable.
  test_support::ScopedVariable path("PATH", tools.string() + ":/usr/bin:/bin");
  auto const resolved = resolve_executable(host_, " quillop-test-detector ");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, tools / "quillop-test-detector");
}

TEST_F(ResolveExecutable, a_name_found_nowhere_is_answered_with_its_trimmed_text) {
  // The two leading spaces and the trailing one are missing from the message, so it quotes the
  // name that was really looked up.
  EXPECT_EQ(resolve_executable(host_, "  quillop-no-such-detector-7f3a ").error(),
            "Executable was not found: quillop-no-such-detector-7f3a");
}

TEST(FindOnSearchPath, takes_the_first_executable_regular_file_in_path_order) {
  test_support::ScratchDir scratch;
  fs::path const first = scratch / "first";
  fs::path const second = scratch / "second";
  fs::path const third = scratch / "third";
  write_program(first / "check", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directories(second / "check");                                        // a folder
  // Of the three folders this is the only one whose "check" can be run, so a search through all
  // three must pass over two entries of that name before it answers.
  write_program(third / "check");
  fs::create_directories(scratch / "links");
  fs::create_symlink(third / "check", scratch / "links" / "check");

  struct Case {
    std::string name;
    std::string search_path;
    std::optional<fs::path> found;
  };
  // "::third:" splits into two empty entries, the folder and one more empty entry. A POSIX shell
  // reads an empty entry as the current folder; this search drops it. In the link case the linked
  // folder comes first, so its path is answered although the target's own folder is listed too.
  Case const cases[] = {
      {"skips a file without execute permission and a folder",
       first.string() + ":" + second.string() + ":" + third.string(), third / "check"},
      {"answers a link as the joined path, unresolved",
       (scratch / "links").string() + ":" + third.string(), scratch / "links" / "check"},
      {"skips empty entries", "::" + third.string() + ":", third / "check"},
      {"finds nothing", first.string() + ":" + second.string(), std::nullopt},
      {"empty search path", "", std::nullopt},
  };
  for (auto const& c : cases)
    EXPECT_EQ(find_on_search_path("check", c.search_path, std::nullopt), c.found) << c.name;
}

TEST(FindOnSearchPath, skips_relative_entries_which_the_detector_would_read_in_its_own_folder) {
  test_support::ScratchDir scratch;
  write_program(scratch / "bin" / "check");
  // The current folder belongs to the whole process, so it is put back as soon as both lookups are
  // done and before their results are compared.
  auto const previous = fs::current_path();
  fs::current_path(scratch.path());
  // Found through "bin" and "./bin" from here, but the detector starts elsewhere.
  auto const relative = find_on_search_path("check", "bin:./bin:.", std::nullopt);
  // The relative "bin" would match from here too, but the answer is the absolute second entry: a
  // relative entry is passed over and does not end the search.
  auto const absolute =
      find_on_search_path("check", "bin:" + (scratch / "bin").string(), std::nullopt);
  fs::current_path(previous);
  EXPECT_EQ(relative, std::nullopt);
  EXPECT_EQ(absolute, scratch / "bin" / "check");
}

TEST(FindOnSearchPath, a_leading_tilde_component_is_the_home_folder) {
  test_support::ScratchDir scratch;
  fs::path const home = scratch / "home";
  write_program(home / ".local" / "bin" / "check");
  // A second "check" directly in the home folder gives the bare "~" entry something to find, apart
  // from the one below ".local/bin".
  write_program(home / "check");
  // The home folder is handed in as an argument, so these results do not depend on the HOME of the
  // machine that runs the test.
  EXPECT_EQ(find_on_search_path("check", "~/.local/bin", home), home / ".local" / "bin" / "check");
  EXPECT_EQ(find_on_search_path("check", "~", home), home / "check");
  // "~user" is not the home folder, and without a home "~" names nothing.
  EXPECT_EQ(find_on_search_path("check", "~home", home), std::nullopt);
  EXPECT_EQ(find_on_search_path("check", "~/.local/bin", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quillop::task_trigger
