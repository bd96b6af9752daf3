/*
 * Runs the skill sync on scratch folders and checks which symlinks it makes, replaces, removes or
 * leaves alone under a workspace's .claude folder. Each test plants skills and commands in the
 * per-user folder, sometimes with entries already in the workspace, then calls sync() and compares
 * the links by their text. Skills and commands are two separate halves, and one can fail while the
 * other is done. Real files and folders in the workspace, and whatever a link leads to, have to
 * come through unchanged.
 */
#include "skills/skill_sync.hpp"

#include "skills/skills_scratch.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

namespace quillop::skills::skill_sync {
namespace {

namespace fs = std::filesystem;

class SkillLinks : public testing::SkillsScratch {
 protected:
  // Both the workspace and the home folder are passed in, so the sync works on the scratch folders
  // and not on the home of whoever runs the tests.
  std::expected<void, std::string> sync() const { return sync_workspace_skills_with_home(workspace(), home()); }

  fs::path skill_link(std::string const& name) const { return workspace() / ".claude" / "skills" / name; }
  fs::path command_link(std::string const& name) const { return workspace() / ".claude" / "commands" / name; }

  // The names in the workspace's link folder that are links, with what they hold.
  std::map<std::string, std::string> links_in(fs::path const& folder) const {
    std::map<std::string, std::string> links;
    // With an error code, a missing folder gives an empty map instead of an exception, so a test
    // can compare against "no links" directly.
    std::error_code error;
    // Real files and folders are skipped, so a user's own entry never shows up in the result.
    for (auto const& entry : fs::directory_iterator(folder, error))
      if (is_link(entry.path())) links[entry.path().filename().string()] = link_text(entry.path());
    return links;
  }
};

TEST_F(SkillLinks, links_each_qualifying_entry_to_its_absolute_per_user_path) {
  add_user_skill("alpha");
  // From here on, each entry breaks one rule: a hidden name, a folder without SKILL.md, a plain
  // file among the skills, and a SKILL.md that is itself a folder. The commands get the same
  // treatment: only a visible regular file ending in .md is linked.
  add_user_skill(".hidden");
  fs::create_directories(data() / "skills" / "no-skill-md");
  write(data() / "skills" / "loose-file", "x");
  fs::create_directories(data() / "skills" / "md-is-folder" / "SKILL.md");
  write(data() / "commands" / "deploy.md", "deploy");
  write(data() / "commands" / ".secret.md", "x");
  write(data() / "commands" / "notes.txt", "x");
  fs::create_directories(data() / "commands" / "folder.md");

  ASSERT_TRUE(sync());
  EXPECT_EQ(links_in(workspace() / ".claude" / "skills"),
            (std::map<std::string, std::string>{{"alpha", (data() / "skills" / "alpha").string()}}));
  EXPECT_EQ(links_in(workspace() / ".claude" / "commands"),
            (std::map<std::string, std::string>{{"deploy.md", (data() / "commands" / "deploy.md").string()}}));
  // Reading through the link shows that it leads to the skill and does not merely hold the right
  // text.
  EXPECT_EQ(read(skill_link("alpha") / "SKILL.md"), "Does one thing.\n");
}

TEST_F(SkillLinks, existing_links_are_judged_by_their_text_and_the_users_own_entries_stay) {
  add_user_skill("kept");
  add_user_skill("stale-target");
  add_user_skill("relative");
  add_user_skill("mine");
  fs::create_directories(workspace() / ".claude" / "skills");
  // The one link whose text is already exactly what the sync would write.
  fs::create_symlink(data() / "skills" / "kept", skill_link("kept"));
  fs::create_symlink(outside(), skill_link("stale-target"));
  // Names a per-user skill by a relative path. The text differs from the absolute path, so the
  // link is rewritten.
  fs::create_symlink("../../../home/.quillop/skills/relative", skill_link("relative"));
  write(skill_link("mine") / "SKILL.md", "my own");
  struct stat before {};
  // lstat describes the link itself, where stat would describe the folder behind it. An unchanged
  // inode means the link was not removed and made again.
  ASSERT_EQ(::lstat(skill_link("kept").c_str(), &before), 0);

  ASSERT_TRUE(sync());
  struct stat after {};
  ASSERT_EQ(::lstat(skill_link("kept").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a current link is left as it is";
  EXPECT_EQ(link_text(skill_link("stale-target")), (data() / "skills" / "stale-target").string());
  EXPECT_EQ(link_text(skill_link("relative")), (data() / "skills" / "relative").string());
  EXPECT_FALSE(is_link(skill_link("mine")));
  EXPECT_EQ(read(skill_link("mine") / "SKILL.md"), "my own");
}

// A link found in the workspace is never followed: replacing or cleaning it removes the
// link alone, and what it led to keeps every file.
TEST_F(SkillLinks, replacing_and_cleaning_links_never_touches_what_they_lead_to) {
  add_user_skill("alpha");
  write(outside() / "precious" / "file.txt", "keep me");
  // A folder that is still there but no longer counts as a skill, so the link to it is cleaned up
  // while its files stay.
  write(data() / "skills" / "gone" / "notes.txt", "no SKILL.md any more");
  fs::create_directories(workspace() / ".claude" / "skills");
  fs::create_symlink(outside() / "precious", skill_link("alpha"));
  fs::create_symlink(data() / "skills" / "gone", skill_link("gone"));
  // Leads to a per-user skill that does not exist. The relative link after it does the same, so
  // cleaning has to recognise both ways of writing the path.
  fs::create_symlink(data() / "skills" / "deleted", skill_link("deleted"));
  fs::create_symlink("../../../home/.quillop/skills/removed", skill_link("removed"));
  // Leads outside the per-user folder under a name no skill has, so it belongs to the user and
  // stays. The alpha link has the same target but is replaced, because a skill needs that name.
  fs::create_symlink(outside() / "precious", skill_link("users-own-link"));

  ASSERT_TRUE(sync());
  EXPECT_EQ(read(outside() / "precious" / "file.txt"), "keep me");
  EXPECT_EQ(read(data() / "skills" / "gone" / "notes.txt"), "no SKILL.md any more");
  EXPECT_EQ(links_in(workspace() / ".claude" / "skills"),
            (std::map<std::string, std::string>{{"alpha", (data() / "skills" / "alpha").string()},
                                                {"users-own-link", (outside() / "precious").string()}}));
}

TEST_F(SkillLinks, disabled_skills_and_the_gated_tool_creator_lose_only_their_links) {
  for (char const* name : {"agent-browser", "tool-creator", "quillop-cli", "prompt-writer"}) add_user_skill(name);
  // quillop-cli is listed as disabled and is linked all the same. prompt-writer gets no link, but
  // the real folder of that name in the workspace is kept.
  write(data() / "skills-config.json", R"({"disabled": ["agent-browser", "quillop-cli", "prompt-writer"]})");
  fs::create_directories(workspace() / ".claude" / "skills");
  fs::create_symlink(data() / "skills" / "agent-browser", skill_link("agent-browser"));
  write(skill_link("prompt-writer") / "SKILL.md", "a copy the user made");

  ASSERT_TRUE(sync());
  auto links = links_in(workspace() / ".claude" / "skills");
  // tool-creator is not disabled, yet it is missing here: without a config.json its switch counts
  // as off.
  EXPECT_EQ(links, (std::map<std::string, std::string>{{"quillop-cli", (data() / "skills" / "quillop-cli").string()}}));
  EXPECT_EQ(read(skill_link("prompt-writer") / "SKILL.md"), "a copy the user made");

  write(data() / "config.json", R"({"cliToolRegistryEnabled": true})");
  ASSERT_TRUE(sync());
  EXPECT_EQ(link_text(skill_link("tool-creator")), (data() / "skills" / "tool-creator").string());
  // Turning the switch off again takes away a link that an earlier sync made.
  write(data() / "config.json", R"({"cliToolRegistryEnabled": false})");
  ASSERT_TRUE(sync());
  EXPECT_FALSE(is_link(skill_link("tool-creator")));
}

TEST_F(SkillLinks, a_linked_or_unreal_claude_folder_skips_its_half_and_writes_nothing_outside) {
  add_user_skill("alpha");
  write(data() / "commands" / "deploy.md", "deploy");
  struct Case {
    char const* label;
    // The lambdas below capture nothing, so they convert to this plain function pointer; what they
    // need comes in as arguments.
    void (*plant)(fs::path const& workspace, fs::path const& outside);
    fs::path warned;  // relative to the workspace
    bool commands_linked;
  };
  // If .claude itself is a link or a file, neither half can be done. If only .claude/skills is a
  // link, the commands are still linked, and with a dangling .claude/commands it is the commands
  // that are skipped.
  Case const cases[] = {
      {".claude is a link",
       [](fs::path const& ws, fs::path const& out) { fs::create_symlink(out, ws / ".claude"); },
       ".claude/skills", false},
      {".claude is a file",
       [](fs::path const& ws, fs::path const&) { write(ws / ".claude", "x"); },
       ".claude/skills", false},
      {".claude/skills is a link",
       [](fs::path const& ws, fs::path const& out) {
         fs::create_directories(ws / ".claude");
         fs::create_symlink(out, ws / ".claude" / "skills");
       },
       ".claude/skills", true},
      {".claude/commands is a dangling link",
       [](fs::path const& ws, fs::path const& out) {
         fs::create_directories(ws / ".claude");
         fs::create_symlink(out / "missing", ws / ".claude" / "commands");
       },
       ".claude/commands", false},
  };
  for (auto const& c : cases) {
    // remove_all deletes a symlink without following it, so a link planted by the case before goes
    // away on its own. The outside folder is then made afresh, which lets the emptiness check
    // speak for one case only.
    fs::remove_all(workspace() / ".claude");
    fs::remove_all(outside());
    fs::create_directories(outside());
    c.plant(workspace(), outside());
    // A new capture for each case, so the warning is counted for this run alone.
    test_support::LogCapture log;
    // A skipped half is only a warning; the sync as a whole still succeeds.
    ASSERT_TRUE(sync()) << c.label;
    EXPECT_EQ(log.count(log::LogLevel::warn, "[skill-sync] mkdir " + (workspace() / c.warned).string() + " failed: "),
              1u)
        << c.label;
    EXPECT_TRUE(fs::is_empty(outside())) << c.label;
    EXPECT_EQ(is_link(command_link("deploy.md")), c.commands_linked) << c.label;
  }
}

TEST_F(SkillLinks, removing_a_link_refuses_a_folder_swapped_in_and_keeps_its_contents) {
  write(outside() / "inner" / "data.txt", "x");
  fs::create_symlink(outside() / "inner", outside() / "link");
  // Names are looked up relative to this open folder and not through a path. O_DIRECTORY makes the
  // open fail on anything but a folder.
  int const folder = ::open(outside().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // A real folder under the expected name is refused, even though the caller asked for its removal
  // as a link.
  EXPECT_FALSE(remove_link_at(folder, "inner"));
  EXPECT_EQ(read(outside() / "inner" / "data.txt"), "x");
  EXPECT_TRUE(remove_link_at(folder, "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside() / "link")));
  ::close(folder);
}

TEST_F(SkillLinks, a_workspace_that_is_no_folder_is_refused_and_missing_per_user_folders_skip_quietly) {
  write(outside() / "file", "x");
  EXPECT_EQ(sync_workspace_skills_with_home(outside() / "file", home()).error(),
            "workspace " + (outside() / "file").string() + " is not a directory");
  EXPECT_EQ(sync_workspace_skills_with_home(outside() / "missing", home()).error(),
            "workspace " + (outside() / "missing").string() + " is not a directory");

  // With no per-user skills or commands there is nothing to link, so the sync succeeds without
  // even creating .claude.
  ASSERT_TRUE(sync());
  EXPECT_FALSE(fs::exists(workspace() / ".claude"));
}

TEST_F(SkillLinks, a_second_run_finds_every_link_current_and_logs_nothing) {
  add_user_skill("alpha");
  write(data() / "commands" / "deploy.md", "deploy");
  ASSERT_TRUE(sync());
  // Started after the first run, so only what the second one logs is counted.
  test_support::LogCapture log;
  ASSERT_TRUE(sync());
  EXPECT_EQ(log.count("[skill-sync]"), 0u);
  EXPECT_TRUE(is_link(skill_link("alpha")));
  EXPECT_TRUE(is_link(command_link("deploy.md")));
}

}  // namespace
}  // namespace quillop::skills::skill_sync
