// Workspace templates: where a template id or path leads, which destinations are taken, what
// the preview lists and what an apply copies, including over links planted in the workspace.
#include "workspace_files/templates.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "workspace_files/scratch_home.hpp"
#include "workspace_files/template_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quillop::workspace_files::templates {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using testing::error_of;

// Sets up the three places a template can come from: the resource tree, a bot workspace under
// `data()/projects`, and the user's templates folder. The resources lie outside HOME, the other
// two inside it.
class Templates : public testing::ScratchHome {
 protected:
  Templates() {
    write(resources() / "templates" / "bundled" / "CLAUDE.md", "bundled");
    // "bare" exists in the resources without a CLAUDE.md, while the bot workspace of the same name
    // has one. A lookup that stopped at the first existing folder would give the wrong answer for
    // this id.
    stdfs::create_directories(resources() / "templates" / "bare");
    write(data() / "projects" / "bare" / "CLAUDE.md", "bot");
    write(user_templates() / "mine" / "CLAUDE.md", "mine");
    write(external() / "elsewhere" / "CLAUDE.md", "elsewhere");
    // By its text this path is inside the templates folder, but it resolves to a folder outside,
    // so the location check must compare resolved paths.
    stdfs::create_directory_symlink(external() / "elsewhere", user_templates() / "escape");
    stdfs::create_directories(workspace());
  }
  stdfs::path resources() const { return external() / "Resources"; }
  stdfs::path data() const { return home() / ".quillop"; }
  stdfs::path user_templates() const { return data() / "templates"; }
  stdfs::path workspace() const { return home() / "ws"; }
  // A ResourceDir holds either the folder or the reason it could not be found; a plain path
  // converts to the first form.
  ResourceDir resource_dir() const { return resources(); }
};

TEST_F(Templates, an_id_finds_a_resource_template_then_a_bot_workspace_and_a_path_stays_in_the_templates_folder) {
  struct Case {
    char const* name;
    std::optional<std::string> id;
    std::optional<std::string> source;
    std::string answer;  // the folder, or the error
  };
  std::string const templates = user_templates().string();
  // Ids with a separator or ".." are refused outright, since they could lead out of the folder
  // they are joined to. An id is taken before a path when both are given. A path is answered in
  // resolved form, so "/mine/../mine" comes back as "/mine", while the "missing" error repeats the
  // path as sent.
  std::vector<Case> const cases{
      {"empty id", "", std::nullopt, "Invalid template ID"},
      {"slash", "a/b", std::nullopt, "Invalid template ID"},
      {"backslash", "a\\b", std::nullopt, "Invalid template ID"},
      {"two dots", "a..b", std::nullopt, "Invalid template ID"},
      {"climbing", "..", std::nullopt, "Invalid template ID"},
      {"resource template", "bundled", std::nullopt, (resources() / "templates" / "bundled").string()},
      {"the id wins over a path", "bundled", templates + "/mine", (resources() / "templates" / "bundled").string()},
      {"resource without CLAUDE.md, bot workspace with", "bare", std::nullopt, (data() / "projects" / "bare").string()},
      {"neither candidate", "none", std::nullopt, "Bundled template 'none' not found"},
      {"the templates folder itself", std::nullopt, templates, templates},
      {"a folder in it", std::nullopt, templates + "/mine/../mine", templates + "/mine"},
      {"a link out of it", std::nullopt, templates + "/escape", "Source path must be inside ~/.quillop/templates/"},
      {"outside", std::nullopt, (external() / "elsewhere").string(), "Source path must be inside ~/.quillop/templates/"},
      {"missing", std::nullopt, templates + "/gone", "Template source not found: " + templates + "/gone"},
      {"nothing named", std::nullopt, std::nullopt, "Either template_id or source_path is required"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The strings behind both views belong to `cases`, which outlives the call.
    auto found = resolve_template_source(resource_dir(), testing::view_of(c.id), testing::view_of(c.source));
    EXPECT_EQ(found ? found->string() : found.error(), c.answer);
  }
  // A failed resource lookup is passed on with a prefix, here for an id that would otherwise be
  // found.
  EXPECT_EQ(error_of(resolve_template_source(std::unexpected(std::string("no tree")), "bundled", std::nullopt)),
            "Failed to get resource dir: no tree");
  // remove_all deletes the "escape" link itself and leaves the folder it points to. The source
  // used next still exists, so the error shows that the templates folder is looked for before the
  // source's location is judged.
  stdfs::remove_all(user_templates());
  EXPECT_EQ(error_of(resolve_template_source(resource_dir(), std::nullopt, external().string())),
            "Templates directory does not exist");
}

TEST_F(Templates, the_destination_must_be_an_existing_folder_outside_protected_places) {
  write(home() / "file.txt", "x");
  stdfs::create_directory_symlink(workspace(), home() / "ws-link");
  struct Case {
    std::string dest;
    std::string answer;
  };
  // The link is answered as written, not as its target. No `.ssh` folder is made in this tree, so
  // its row also shows that the credential rule is applied before the test for existence.
  for (auto const& c : std::vector<Case>{
           {workspace().string(), workspace().string()},
           {(home() / "ws-link").string(), (home() / "ws-link").string()},
           {(home() / "gone").string(), "Workspace does not exist: " + (home() / "gone").string()},
           {(home() / "file.txt").string(), "Workspace path is not a directory: " + (home() / "file.txt").string()},
           {"relative/ws", "Path must be absolute"},
           {(home() / ".ssh").string(), "Access denied: protected credential directory"},
       }) {
    auto dest = validate_workspace_dest(c.dest);
    EXPECT_EQ(dest ? dest->string() : dest.error(), c.answer) << c.dest;
  }
}

TEST_F(Templates, the_preview_sorts_taken_and_free_places_and_leaves_out_history_dependencies_and_links) {
  // A template with one entry for each rule: plain files, files in nested folders, history,
  // dependencies and a link.
  stdfs::path const source = user_templates() / "full";
  write(source / "CLAUDE.md", "guide");
  write(source / ".env", "A=1");
  // "b.md" is written before "a.md" and the folder order is not defined, so the expected lists
  // hold only if the preview sorts them.
  write(source / ".claude" / "rules" / "b.md", "b");
  write(source / ".claude" / "rules" / "a.md", "a");
  write(source / ".git" / "HEAD", "ref");
  write(source / "node_modules" / "x" / "index.js", "x");
  // This is a plain file, yet it is missing from the expected lists: the name node_modules is
  // enough to leave an entry out, at any depth and whatever its type.
  write(source / "deep" / "node_modules", "a file named so");
  stdfs::create_symlink(external() / "elsewhere" / "CLAUDE.md", source / "linked.md");
  // These two places are taken, which moves their entries from "add" to "overwrite"; what the
  // files contain does not matter.
  write(workspace() / "CLAUDE.md", "mine");
  write(workspace() / ".claude" / "rules" / "b.md", "mine");

  auto preview = preview_template_apply(resource_dir(), std::nullopt, source.string(), workspace().string());
  ASSERT_TRUE(preview) << preview.error();
  // Comparing the serialized text fixes the key order as well as the entries. The sort goes by
  // bytes, so ".claude" comes before "CLAUDE.md" because "." is lower than "C".
  EXPECT_EQ(json::serialize(to_json(*preview)),
            R"({"overwrite":[".claude/rules/b.md","CLAUDE.md"],"add":[".claude/rules/a.md",".env"]})");
  // A preview must leave the workspace alone: the taken file keeps its text and the free place
  // stays empty.
  EXPECT_EQ(read(workspace() / "CLAUDE.md"), "mine");
  EXPECT_FALSE(stdfs::exists(workspace() / ".env"));

  // With nothing to copy, both keys are still present, each with an empty list.
  stdfs::create_directories(user_templates() / "empty");
  auto empty = preview_template_apply(resource_dir(), std::nullopt, (user_templates() / "empty").string(),
                                      workspace().string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::serialize(to_json(*empty)), R"({"overwrite":[],"add":[]})");
  // The id can be resolved, so the error comes from the destination check.
  EXPECT_EQ(error_of(preview_template_apply(resource_dir(), "bundled", std::nullopt, (home() / "gone").string())),
            "Workspace does not exist: " + (home() / "gone").string());
}

TEST_F(Templates, an_apply_merges_into_the_workspace_and_never_writes_through_its_links) {
  stdfs::path const source = user_templates() / "full";
  write(source / "CLAUDE.md", "template guide");
  write(source / ".env", "A=1");
  write(source / ".git" / "HEAD", "ref");
  write(source / "memory" / "topic.md", "topic");
  write(external() / "bashrc", "export PATH=/bin");
  stdfs::create_directories(external() / "memory");
  // Both links are placed where the template has an entry of the same name, one for a file and one
  // for a folder. A copy that followed them would overwrite "bashrc" and drop "topic.md" into the
  // outside folder.
  stdfs::create_symlink(external() / "bashrc", workspace() / "CLAUDE.md");
  stdfs::create_directory_symlink(external() / "memory", workspace() / "memory");
  write(workspace() / "kept.md", "kept");

  test_support::LogCapture log;
  // error_of yields "<ok>" on success, so a failure prints its reason instead of a bare false.
  ASSERT_EQ(error_of(apply_template_to_workspace(resource_dir(), std::nullopt, source.string(), workspace().string())),
            "<ok>");
  EXPECT_EQ(read(external() / "bashrc"), "export PATH=/bin");
  EXPECT_TRUE(stdfs::is_empty(external() / "memory"));
  // The link was replaced by a regular file, not followed. is_symlink looks at the entry itself,
  // whereas the read on the next line would also succeed through a link.
  EXPECT_FALSE(stdfs::is_symlink(workspace() / "CLAUDE.md"));
  EXPECT_EQ(read(workspace() / "CLAUDE.md"), "template guide");
  // As the outside folder is still empty, finding the file here means that "memory" is now a real
  // folder in the workspace.
  EXPECT_EQ(read(workspace() / "memory" / "topic.md"), "topic");
  EXPECT_EQ(read(workspace() / ".env"), "A=1");
  // Applying a template is a merge: a file the template does not have survives.
  EXPECT_EQ(read(workspace() / "kept.md"), "kept");
  EXPECT_FALSE(stdfs::exists(workspace() / ".git"));
  EXPECT_EQ(log.count(log::LogLevel::info, "[template] Merging template from \"" + source.string() +
                                               "\" into existing workspace \"" + workspace().string() + "\""),
            1u);
}

TEST_F(Templates, the_commands_take_their_camel_case_arguments) {
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  auto const commands = template_commands();
  write(user_templates() / "mine" / "notes.md", "n");
  // A null templateId counts as absent, so the source path is used.
  json::object args{{"templateId", nullptr},
                    {"sourcePath", (user_templates() / "mine").string()},
                    {"destPath", workspace().string()}};
  // `args` is copied into the value here because the apply call below sends the same arguments.
  auto preview = harness.call(commands, "cmd_template_apply_preview", json::value(args));
  ASSERT_TRUE(preview) << test_support::error_text(preview);
  // The fixture's workspace is empty, so both files of "mine" are listed as additions.
  EXPECT_EQ(json::serialize(*preview), R"({"overwrite":[],"add":["CLAUDE.md","notes.md"]})");
  auto applied = harness.call(commands, "cmd_apply_template_to_workspace", json::value(args));
  ASSERT_TRUE(applied) << test_support::error_text(applied);
  // The apply command has nothing to report on success and answers null.
  EXPECT_TRUE(applied->is_null());
  EXPECT_EQ(read(workspace() / "notes.md"), "n");
  // With no arguments at all, the error names destPath, the one key that must be present; the
  // source keys are optional at this level.
  auto missing = harness.call(commands, "cmd_template_apply_preview", json::value(json::object{}));
  EXPECT_EQ(test_support::error_text(missing),
            "invalid args `destPath` for command `cmd_template_apply_preview`: command cmd_template_apply_preview "
            "missing required key destPath");
}

}  // namespace
}  // namespace quillop::workspace_files::templates
