// The program's own workspaces: the default workspace made once, bot workspaces under cleaned
// and numbered names from the template or the default workspace, and removal only strictly
// inside the projects folder, by real locations.
#include "workspace_files/bot_workspaces.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "workspace_files/scratch_home.hpp"
#include "workspace_files/template_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quillop::workspace_files::bot_workspaces {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using testing::error_of;

// The staged template holds one file at the top and one two folders deep, so a test can tell a
// copy of the whole tree from a copy of its top level. It lies outside the scratch home, and the
// constructor makes no default workspace: a test that needs one writes it or has it made.
class BotWorkspaces : public testing::ScratchHome {
 protected:
  BotWorkspaces() {
    write(workspace_template() / "CLAUDE.md", "guide");
    write(workspace_template() / ".claude" / "rules" / "a.md", "rule");
  }
  stdfs::path resources() const { return external() / "Resources"; }
  stdfs::path workspace_template() const { return resources() / "templates" / "quillop"; }
  stdfs::path projects() const { return home() / ".quillop" / "projects"; }
  stdfs::path default_workspace() const { return projects() / "quillop"; }
  ResourceDir resource_dir() const { return resources(); }
  // Folds success and failure into one string, so a single comparison covers both and a mismatch
  // prints the error text instead of just a failed check.
  static std::string shown(std::expected<BotWorkspaceResult, std::string> const& made) {
    return made ? json::serialize(to_json(*made)) : made.error();
  }
};

TEST_F(BotWorkspaces, the_default_workspace_is_made_once_and_then_reported_as_present) {
  test_support::LogCapture log;
  std::string const path = default_workspace().string();
  EXPECT_EQ(shown(initialize_bundled_workspace(resource_dir())), R"({"path":")" + path + R"(","is_new":true})");
  EXPECT_EQ(read(default_workspace() / ".claude" / "rules" / "a.md"), "rule");
  EXPECT_EQ(log.count(log::LogLevel::info,
                      "[workspace] Initializing bundled workspace from \"" + workspace_template().string() + "\""),
            1u);
  // A file added to the template after the first call would show up if the second call copied
  // again. Its absence, with `is_new` false, shows that an existing workspace is left as it is.
  write(workspace_template() / "later.md", "later");
  EXPECT_EQ(shown(initialize_bundled_workspace(resource_dir())), R"({"path":")" + path + R"(","is_new":false})");
  EXPECT_FALSE(stdfs::exists(default_workspace() / "later.md"));

  // A plain file at the workspace path also counts as present. The failed resource folder goes
  // unreported here, so presence has to be tested before the resource folder is needed.
  stdfs::remove_all(default_workspace());
  write(default_workspace(), "a file");
  EXPECT_EQ(shown(initialize_bundled_workspace(std::unexpected(std::string("no tree")))),
            R"({"path":")" + path + R"(","is_new":false})");
}

TEST_F(BotWorkspaces, the_default_workspace_needs_a_complete_template) {
  // The nested rule file stays, so the template folder still exists. A missing CLAUDE.md alone
  // makes it incomplete.
  stdfs::remove(workspace_template() / "CLAUDE.md");
  EXPECT_EQ(shown(initialize_bundled_workspace(resource_dir())),
            "Bundled workspace template not found or incomplete in resources: \"" + workspace_template().string() + "\"");
  EXPECT_EQ(shown(initialize_bundled_workspace(std::unexpected(std::string("no tree")))),
            "Failed to get resource dir: no tree");
  // A folder left behind by a failed attempt would be taken for a finished workspace by the next
  // call, so neither failure may create it.
  EXPECT_FALSE(stdfs::exists(default_workspace()));
}

TEST_F(BotWorkspaces, names_are_cleaned_and_numbered_inside_the_projects_folder) {
  struct Case {
    char const* name;
    std::string answer;  // the folder name, or the error
  };
  // The cases share one projects folder and depend on their order. The first "My Bot" takes
  // My-Bot, the second finds it taken and gets My-Bot-2, the third My-Bot-3. "../../escape" loses
  // its dots and slashes and lands inside the projects folder as "escape", while the last name has
  // nothing left after cleaning.
  for (auto const& c : std::vector<Case>{
           {"My Bot", "My-Bot"},
           {"My Bot", "My-Bot-2"},
           {"My Bot", "My-Bot-3"},
           {"../../escape", "escape"},
           {"  ... !? ", "Workspace name is empty after sanitization"},
       }) {
    auto made = create_bot_workspace(resource_dir(), c.name);
    // The error branch ends the pass here, because reading `made->path` from a failed result would
    // be undefined behaviour.
    if (!made) {
      EXPECT_EQ(made.error(), c.answer) << c.name;
      continue;
    }
    EXPECT_EQ(made->path, (projects() / c.answer).string()) << c.name;
    EXPECT_TRUE(made->is_new);
    EXPECT_EQ(read(projects() / c.answer / "CLAUDE.md"), "guide");
  }
  EXPECT_EQ(error_of(create_bot_workspace(std::unexpected(std::string("no tree")), "Bot")),
            "Failed to get resource dir: no tree");
}

TEST_F(BotWorkspaces, an_incomplete_template_falls_back_to_the_default_workspace_or_leaves_nothing) {
  stdfs::remove(workspace_template() / "CLAUDE.md");
  test_support::LogCapture log;
  EXPECT_EQ(shown(create_bot_workspace(resource_dir(), "Helper")),
            "Bundled workspace template not found: resources incomplete and no local copy available");
  // Besides showing that a failure leaves nothing, this matters for the retry below: a leftover
  // Helper folder would push the second attempt to Helper-2.
  EXPECT_FALSE(stdfs::exists(projects() / "Helper"));

  // The local copy has a CLAUDE.md with other text and no `.claude` folder, while the broken
  // template still has one. The new workspace holding "local guide" and no `.claude` therefore
  // shows that it came from the default workspace alone, not from a mix of both.
  write(default_workspace() / "CLAUDE.md", "local guide");
  auto made = create_bot_workspace(resource_dir(), "Helper");
  EXPECT_EQ(shown(made), R"({"path":")" + (projects() / "Helper").string() + R"(","is_new":true})");
  EXPECT_EQ(read(projects() / "Helper" / "CLAUDE.md"), "local guide");
  EXPECT_FALSE(stdfs::exists(projects() / "Helper" / ".claude"));
  // The capture spans both attempts, so a count of one also shows that the failed first attempt
  // did not announce a fallback.
  EXPECT_EQ(log.count(log::LogLevel::warn, "[workspace] Bundled workspace incomplete, falling back to local \"" +
                                               default_workspace().string() + "\""),
            1u);
  EXPECT_EQ(log.count(log::LogLevel::info, "[workspace] Bot workspace created: \"" + (projects() / "Helper").string() + "\""),
            1u);
}

TEST_F(BotWorkspaces, removes_only_what_really_lies_strictly_inside_the_projects_folder) {
  write(projects() / "a" / "b" / "CLAUDE.md", "b");
  write(projects() / "kept" / "CLAUDE.md", "kept");
  write(external() / "outside" / "CLAUDE.md", "outside");
  // The two links pull name and location apart: `link-out` is inside the projects folder by name
  // but leads out, `link-in` is outside by name but leads in.
  stdfs::create_directory_symlink(external() / "outside", projects() / "link-out");
  stdfs::create_directory_symlink(projects() / "kept", home() / "link-in");
  std::string const refused = "Refusing to delete: path is not inside ~/.quillop/projects/";
  struct Case {
    std::string path;
    std::string answer;
    // Left empty for a refusal, which skips the check that something disappeared.
    stdfs::path gone;  // what the removal took, when it succeeded
  };
  // `a/..` resolves to the projects folder itself, which is not strictly inside, so it is refused
  // like the folder's plain path. Removing `link-in` takes `kept`, the folder the link leads to.
  for (auto const& c : std::vector<Case>{
           {projects().string(), refused, {}},
           {(projects() / "a" / "..").string(), refused, {}},
           {(external() / "outside").string(), refused, {}},
           {(projects() / "link-out").string(), refused, {}},
           {(projects() / "a" / "b").string(), "<ok>", projects() / "a" / "b"},
           {(home() / "link-in").string(), "<ok>", projects() / "kept"},
       }) {
    EXPECT_EQ(error_of(remove_bot_workspace(c.path)), c.answer) << c.path;
    if (!c.gone.empty()) {
      EXPECT_FALSE(stdfs::exists(c.gone)) << c.path;
    }
  }
  EXPECT_EQ(read(external() / "outside" / "CLAUDE.md"), "outside");
  // Removing `a/b` takes that folder and leaves its parent, even though the parent is now empty.
  EXPECT_TRUE(stdfs::exists(projects() / "a"));
  // A path that does not exist cannot be resolved to a real location, so it gets its own error
  // rather than the refusal.
  EXPECT_EQ(error_of(remove_bot_workspace((projects() / "gone").string())),
            "Failed to resolve workspace path: No such file or directory");
  // The external folder still exists, so the workspace path resolves and the error can come from
  // the projects folder alone.
  stdfs::remove_all(projects());
  EXPECT_EQ(error_of(remove_bot_workspace(external().string())),
            "Failed to resolve projects dir: No such file or directory");
}

TEST_F(BotWorkspaces, the_commands_take_their_arguments_and_answer_snake_case) {
  // Declared before the harness built on it, so it is destroyed after the harness.
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  auto const commands = template_commands();
  // The test program has no staged resources, so creation falls back to the default workspace.
  write(default_workspace() / "CLAUDE.md", "local guide");
  auto made = harness.call(commands, "cmd_create_bot_workspace", json::value(json::object{{"workspaceName", "My Bot"}}));
  ASSERT_TRUE(made) << test_support::error_text(made);
  EXPECT_EQ(json::serialize(*made), R"({"path":")" + (projects() / "My-Bot").string() + R"(","is_new":true})");
  // The default workspace written above is found, so the command answers `is_new` false without
  // needing a template.
  auto present = harness.call(commands, "cmd_initialize_bundled_workspace", json::value(json::object{}));
  ASSERT_TRUE(present) << test_support::error_text(present);
  EXPECT_EQ(json::serialize(*present), R"({"path":")" + default_workspace().string() + R"(","is_new":false})");
  auto removed = harness.call(commands, "cmd_remove_bot_workspace",
                              json::value(json::object{{"workspacePath", (projects() / "My-Bot").string()}}));
  ASSERT_TRUE(removed) << test_support::error_text(removed);
  EXPECT_TRUE(removed->is_null());
  EXPECT_FALSE(stdfs::exists(projects() / "My-Bot"));
  // A missing key is an argument error naming the key; it is not treated as an empty path.
  auto missing = harness.call(commands, "cmd_remove_bot_workspace", json::value(json::object{}));
  EXPECT_EQ(test_support::error_text(missing),
            "invalid args `workspacePath` for command `cmd_remove_bot_workspace`: command cmd_remove_bot_workspace "
            "missing required key workspacePath");
}

}  // namespace
}  // namespace quillop::workspace_files::bot_workspaces
