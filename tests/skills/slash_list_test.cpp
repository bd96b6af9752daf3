/*
 * Runs the slash command listing against a scratch tree of command files and skill folders. Tests
 * put their files under data() and workspace() first and then call list(), because the listing
 * reads the disk during that call. Given a workspace folder, the listing also links the user's
 * skills and commands into its .claude folder, so those entries come back with project scope and
 * the link's path; without one they keep user scope. The last fixture sends the request through
 * the command harness and checks the JSON answer and the refusals.
 */
#include "skills/slash.hpp"
#include "skills/slash_commands.hpp"
#include "skills/system_skills.hpp"

#include "runtime/runtime.hpp"
#include "skills/skills_scratch.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quillop::skills::slash {
namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string>;

// Adds the listing call and filters over its answer to the scratch tree. Every list() may change
// the workspace as well as read it, so a test that calls it twice starts the second time from the
// links the first one left.
class SlashListing : public testing::SkillsScratch {
 protected:
  // A failed listing is recorded as a test failure and turned into an empty response, so the test
  // carries on. Callers must therefore check a size before they index or take front().
  SlashCommandsResponse list(std::string_view workspace) const {
    auto listed = list_slash_commands(workspace);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    return listed ? *listed : SlashCommandsResponse{};
  }
  SlashCommandsResponse list() const { return list(workspace().string()); }

  // The pointers lead into `response`, which has to outlive them: pass a named variable and use
  // the result while it is in scope. The size of the result shows whether a name was listed twice.
  static std::vector<SlashCommand const*> named(SlashCommandsResponse const& response, std::string_view name) {
    std::vector<SlashCommand const*> found;
    for (auto const& entry : response.commands)
      if (entry.name == name) found.push_back(&entry);
    return found;
  }

  // The set merges repeats, so this shows which names are present but not that each is there once;
  // named() is for that. The scope must match exactly, and nullopt picks entries that have none.
  static Names names_of(SlashCommandsResponse const& response, Source source, std::optional<Scope> scope) {
    Names names;
    for (auto const& entry : response.commands)
      if (entry.source == source && entry.scope == scope) names.insert(entry.name);
    return names;
  }

  // The shipped skills, as the install leaves them in the user's skills folder.
  void add_system_skills() const {
    fs::path const shipped = fs::path(QUILLOP_SOURCE_DIR) / "resources" / "app" / "bundled-skills";
    // The parent folder has to exist first, since fs::copy does not make missing parents. The
    // recursive option brings along whatever lies below each skill folder.
    fs::create_directories(data() / "skills");
    for (auto const name : skills::kSystemSkills)
      fs::copy(shipped / name, data() / "skills" / name, fs::copy_options::recursive);
  }
};

TEST_F(SlashListing, system_skills_with_two_disabled_and_the_gate_off_link_eleven) {
  add_system_skills();
  // Both names are asked to be disabled, but quillop-cli is a required skill and stays.
  // tool-creator is not named here; it drops out because there is no config.json to turn the
  // registry gate on. The expected set below therefore lacks agent-browser and tool-creator only.
  write(data() / "skills-config.json", R"({"disabled": ["agent-browser", "quillop-cli"]})");

  auto const response = list();
  Names expected;
  for (auto const name : skills::kSystemSkills)
    if (name != "agent-browser" && name != "tool-creator") expected.insert(std::string(name));
  Names linked;
  for (auto const& entry : fs::directory_iterator(workspace() / ".claude" / "skills")) {
    // Stops the test before read_symlink, which throws on anything that is not a link.
    ASSERT_TRUE(is_link(entry.path()));
    fs::path const target = fs::read_symlink(entry.path());
    EXPECT_TRUE(target.is_absolute());
    EXPECT_EQ(target, data() / "skills" / entry.path().filename());
    linked.insert(entry.path().filename().string());
  }
  EXPECT_EQ(linked, expected);

  // Each listed once, through the workspace's link; the user's folder names still reported.
  EXPECT_EQ(names_of(response, Source::skill, Scope::project), expected);
  EXPECT_EQ(names_of(response, Source::skill, Scope::user), Names{});
  // The disabled and the gated skill are missing here too, although their folders still lie in the
  // user's skills folder.
  EXPECT_EQ(Names(response.global_skill_folder_names.begin(), response.global_skill_folder_names.end()), expected);
  auto const docs = named(response, "quillop-docs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_FALSE(docs.front()->description.empty());
  EXPECT_EQ(docs.front()->path, (workspace() / ".claude" / "skills" / "quillop-docs" / "SKILL.md").string());
  // A skill carries a folder name and no file name; for a command file it is the file name that is
  // filled in.
  EXPECT_EQ(docs.front()->folder_name, "quillop-docs");
  EXPECT_EQ(docs.front()->file_name, std::nullopt);
}

// The listing names a shipped skill by its front matter; YAML that does not parse (a ": " in
// a plain description, say) would leave it named by its heading and undescribed.
TEST_F(SlashListing, every_shipped_skill_is_named_by_its_front_matter) {
  add_system_skills();
  // With the gate on and nothing disabled, every name in kSystemSkills has to appear, tool-creator
  // included.
  write(data() / "config.json", R"({"cliToolRegistryEnabled": true})");
  // Without a workspace nothing is linked, and the skills are read straight from the user's
  // folder.
  auto const response = list("");
  for (auto const name : skills::kSystemSkills) {
    auto const found = named(response, name);
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(found.front()->folder_name, name);
    EXPECT_FALSE(found.front()->description.empty()) << name;
  }
}

// The order of precedence is commands, then skills, then built-ins, with the workspace's own entry
// ahead of the user's. "deploy" exists three times here and the project command wins; "review" and
// "cost" are also built-in names, and the user's command and skill replace them.
TEST_F(SlashListing, earlier_sources_win_a_name) {
  write(data() / "commands" / "review.md", "Review the change.\n");
  write(data() / "commands" / "deploy.md", "---\ndescription: user deploy\n---\n");
  write(workspace() / ".claude" / "commands" / "deploy.md", "---\ndescription: project deploy\n---\n");
  // There is no front matter, so the heading names this skill and makes it clash with the deploy
  // commands.
  write(workspace() / ".claude" / "skills" / "deploy" / "SKILL.md", "# deploy\n");
  // The workspace's own folder keeps the user's skill of that folder name from being linked.
  write(workspace() / ".claude" / "skills" / "shared" / "SKILL.md", "---\nname: shared\ndescription: mine\n---\n");
  add_user_skill("shared", "---\nname: shared\ndescription: user\n---\n");
  add_user_skill("cost", "---\nname: cost\n---\n");

  auto const response = list();
  struct Expected {
    std::string name;
    Source source;
    std::optional<Scope> scope;
    std::string description;
  };
  Expected const cases[] = {
      // The user's command is listed through its link in the workspace.
      {"review", Source::custom, Scope::project, ""},
      {"deploy", Source::custom, Scope::project, "project deploy"},
      {"shared", Source::skill, Scope::project, "mine"},
      {"cost", Source::skill, Scope::project, ""},
      {"compact", Source::builtin, std::nullopt, "压缩对话历史，释放上下文空间"},
  };
  for (auto const& c : cases) {
    auto const found = named(response, c.name);
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(std::tie(found.front()->source, found.front()->scope, found.front()->description),
              std::tie(c.source, c.scope, c.description))
        << c.name;
  }
  // A duplicate dropped from the list is still named among the user's skill folders.
  auto const& folders = response.global_skill_folder_names;
  // The user's "shared" skill lost its place to the workspace's own, yet its folder is reported.
  // "deploy" is not, since that skill lies in the workspace.
  EXPECT_EQ(Names(folders.begin(), folders.end()), (Names{"shared", "cost"}));
}

TEST_F(SlashListing, command_files_and_skills_are_named_as_their_files_say) {
  auto const commands = data() / "commands";
  // Repeated endings are all removed, so twice.md.md is listed as "twice", and a file called just
  // .md gets an empty name. A name in the front matter replaces the listed name but not file_name:
  // named.md shows up as "fancy" with the file name "named".
  write(commands / "twice.md.md", "x");
  write(commands / ".md", "x");
  write(commands / "named.md", "---\nname: fancy\ndescription: d\n---\n");
  write(commands / "notes.txt", "x");
  write(commands / "md", "x");
  // The lone byte is not valid UTF-8, and the file is left out of the list altogether. So is
  // folder.md below, which has the right ending but is a folder.
  write(commands / "latin1.md", "caf\xE9");
  fs::create_directories(commands / "folder.md");
  // The fallback runs from front matter name to first heading to folder name. 123 is a number and
  // not a string, so the heading is used; "bare" has neither and keeps its folder name.
  add_user_skill("numeric", "---\nname: 123\n---\n# From Heading\n");
  add_user_skill("bare", "no heading here\n");
  add_user_skill("spaced", "intro\n#   Title with blanks   \n");
  add_user_skill("unclosed", "---\nname: x\n# Whole Text\n");
  // The nesting is too deep for the front matter to be read, but the block is properly closed. The
  // heading search does not depend on the YAML and still finds the title after it.
  add_user_skill("deep", "---\nname: " + std::string(100'000, '[') + "\n---\n# Deep Heading\n");
  fs::create_directories(data() / "skills" / "no-skill-md");

  auto const response = list("");
  std::map<std::string, std::string> stems;
  for (auto const& entry : response.commands)
    if (entry.source == Source::custom) stems[entry.name] = entry.file_name.value_or("<none>");
  EXPECT_EQ(stems, (std::map<std::string, std::string>{{"twice", "twice"}, {"", ""}, {"fancy", "named"}}));
  EXPECT_EQ(named(response, "fancy").front()->path, (commands / "named.md").string());

  EXPECT_EQ(names_of(response, Source::skill, Scope::user),
            (Names{"From Heading", "bare", "Title with blanks", "Whole Text", "Deep Heading"}));
}

TEST_F(SlashListing, without_a_workspace_folder_only_user_entries_and_builtins_are_listed) {
  add_user_skill("alpha");
  write(data() / "commands" / "go.md", "x");
  write(outside() / "file.txt", "x");
  for (std::string const& workspace : {std::string(), (outside() / "file.txt").string()}) {
    auto const response = list(workspace);
    // One command, one skill and eight built-ins make ten. The checks by index below rely on that
    // order of groups. A path that leads to a plain file is treated like an empty workspace.
    ASSERT_EQ(response.commands.size(), 10u) << workspace;
    EXPECT_EQ(response.commands[0].name, "go");
    EXPECT_EQ(response.commands[0].scope, Scope::user);
    EXPECT_EQ(response.commands[1].name, "alpha");
    std::vector<std::string> builtins;
    for (std::size_t i = 2; i < response.commands.size(); ++i) builtins.push_back(response.commands[i].name);
    EXPECT_EQ(builtins, (std::vector<std::string>{"compact", "context", "cost", "init", "pr-comments",
                                                  "release-notes", "review", "security-review"}));
  }
  EXPECT_FALSE(fs::exists(workspace() / ".claude"));
}

TEST_F(SlashListing, the_projection_hides_names_for_its_workspace_only) {
  add_user_skill("alpha");
  add_user_skill("beta-folder", "---\nname: beta\n---\n");
  write(data() / "commands" / "go.md", "x");
  write(data() / "commands" / "stay.md", "x");
  fs::create_symlink(workspace(), outside() / "ws-link");
  // The version goes in as raw JSON text, so a row can pass 1, 1.0 or "1" and get three different
  // types. "beta-folder" is a folder whose skill is named beta, which shows that hiding goes by
  // folder name. The 7 is passed over and does not void the list around it.
  auto const projection = [&](std::string const& version, std::string const& member) {
    return R"({"version": )" + version + R"(, "workspaces": {")" + member +
           R"(": {"disabledSkillNames": ["alpha", "beta-folder", 7], "disabledCommandNames": ["go"]}}})";
  };
  struct Case {
    char const* label;
    std::string file;
    bool hidden;
  };
  // Names are hidden only when the version is the integer 1 and the member leads to the listed
  // workspace, directly or through a link. In the other rows the projection has no effect, and
  // everything stays visible.
  Case const cases[] = {
      {"exact member", projection("1", workspace().string()), true},
      {"member through a link", projection("1", (outside() / "ws-link").string()), true},
      {"another folder", projection("1", outside().string()), false},
      {"version 2", projection("2", workspace().string()), false},
      {"version 1.0", projection("1.0", workspace().string()), false},
      {"version as text", projection("\"1\"", workspace().string()), false},
      {"malformed", "{", false},
  };
  for (auto const& c : cases) {
    write(data() / ".capability-projection.json", c.file);
    // The workspace is kept from row to row. The third row follows two that hid names, so it also
    // shows that hidden entries come back once the projection no longer applies.
    auto const response = list();
    Names const visible = names_of(response, Source::skill, Scope::project);
    Names const commands = names_of(response, Source::custom, Scope::project);
    EXPECT_EQ(visible, c.hidden ? Names{} : (Names{"alpha", "beta"})) << c.label;
    EXPECT_EQ(commands, c.hidden ? Names{"stay"} : (Names{"go", "stay"})) << c.label;
  }
}

TEST_F(SlashListing, a_failed_link_refresh_is_logged_and_the_listing_goes_on) {
  add_user_skill("alpha");
  // With .claude a link to another folder, the refresh must fail rather than create skills behind
  // it. The last check confirms that nothing was written into outside().
  fs::create_symlink(outside(), workspace() / ".claude");
  test_support::LogCapture log;
  auto const response = list();
  EXPECT_TRUE(log.contains("[skill-sync] mkdir " + (workspace() / ".claude" / "skills").string() + " failed: "));
  // No link was made, so alpha is listed from the user's folder and keeps user scope.
  EXPECT_EQ(names_of(response, Source::skill, Scope::user), Names{"alpha"});
  EXPECT_TRUE(fs::is_empty(outside()));
}

// Sends the request by command name through the harness, on the same scratch tree. The base class
// is constructed first, so HOME already points into that tree when the runtime is built.
class SlashCommandCall : public SlashListing {
 protected:
  framework::CommandResult call(boost::json::object args) {
    return harness_.call(commands_, "cmd_list_slash_commands", boost::json::value(std::move(args)));
  }

  std::vector<framework::Command> const commands_ = slash_commands();
  // Must stay above harness_, which is initialised with it: members are built in the order of
  // declaration and destroyed in reverse.
  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(SlashCommandCall, answers_the_list_with_its_keys_in_order) {
  add_user_skill("alpha", "---\nname: alpha\ndescription: first\n---\n");
  write(data() / "commands" / "go.md", "x");
  auto const answer = call({{"workspace", ""}});
  ASSERT_TRUE(answer) << test_support::error_text(answer);
  std::string const skill_path = (data() / "skills" / "alpha" / "SKILL.md").string();
  std::string const command_path = (data() / "commands" / "go.md").string();
  std::string const text = boost::json::serialize(*answer);
  // Comparing the serialized text fixes the order of the keys as well as their values. Commands
  // carry fileName and skills carry folderName, and the key that does not apply is left out
  // instead of being null.
  EXPECT_TRUE(text.starts_with(
      R"({"success":true,"commands":[{"name":"go","description":"","source":"custom","scope":"user","path":")" +
      command_path + R"(","fileName":"go"},{"name":"alpha","description":"first","source":"skill","scope":"user","path":")" +
      skill_path + R"(","folderName":"alpha"},{"name":"compact","description":)"))
      << text;
  // The brace right after "builtin" shows that a built-in entry has no scope, path or file keys.
  EXPECT_TRUE(text.ends_with(R"("source":"builtin"}],"globalSkillFolderNames":["alpha"]})")) << text;
}

TEST_F(SlashCommandCall, refuses_bad_arguments_with_the_checks_texts) {
  EXPECT_EQ(test_support::error_text(call({{"workspace", "relative/ws"}})), "Path must be absolute");
  EXPECT_EQ(test_support::error_text(call({{"workspace", "/etc"}})), "Access denied: protected system directory");
  // A missing workspace key is refused, unlike the empty string, which is a valid request for the
  // user's entries alone. A value of the wrong type is refused as well.
  EXPECT_FALSE(call({}));
  EXPECT_FALSE(call({{"workspace", 3}}));
}

}  // namespace
}  // namespace quillop::skills::slash
