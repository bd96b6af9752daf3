// The staged application's template and bot-workspace commands over the bridge: the shipped
// template makes the default workspace, bot names are numbered, removal stays inside
// `projects`, and a template applied over a planted link leaves the link's target alone.
#include "integration/app_process.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

TEST(WorkspaceTemplateApp, makes_workspaces_from_the_shipped_template_and_applies_it_inside_the_workspace) {
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  // Declared after `app`, the client is destroyed first, so the connection goes away before the
  // application's handle.
  std::optional<std::optional<BridgeClient>> client;
  launch_app(home, app, client);
  auto& bridge = **client;
  stdfs::path const projects = home.data() / "projects";
  // The expected text is read from the source tree, so the test follows the template when its
  // content changes.
  std::string const shipped = read_text(stdfs::path(QUILLOP_SOURCE_DIR) / "resources/app/templates/quillop/CLAUDE.md");

  auto made = bridge.call("cmd_initialize_bundled_workspace");
  EXPECT_EQ(json::serialize(made["result"]), R"({"path":")" + (projects / "quillop").string() + R"(","is_new":true})");
  EXPECT_EQ(read_text(projects / "quillop" / "CLAUDE.md"), shipped);
  // Asking again finds the workspace in place and reports it as not new.
  EXPECT_EQ(bridge.call("cmd_initialize_bundled_workspace")["result"].at("is_new"), false);

  // The same name is asked for twice: its blank becomes a hyphen, and the second folder gets "-2"
  // because the first is taken.
  for (char const* folder : {"My-Bot", "My-Bot-2"}) {
    auto bot = bridge.call("cmd_create_bot_workspace", json::object{{"workspaceName", "My Bot"}});
    EXPECT_EQ(bot["result"].at("path"), json::value((projects / folder).string())) << json::serialize(bot);
  }
  stdfs::path const outside = home.path / "outside";
  stdfs::create_directories(outside);
  // The folder exists, so the refusal is about where it lies and not about a missing path.
  EXPECT_EQ(bridge.call("cmd_remove_bot_workspace", json::object{{"workspacePath", outside.string()}})["error"],
            "Refusing to delete: path is not inside ~/.quillop/projects/");
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_TRUE(bridge.call("cmd_remove_bot_workspace",
                          json::object{{"workspacePath", (projects / "My-Bot-2").string()}})["result"].is_null());
  EXPECT_FALSE(stdfs::exists(projects / "My-Bot-2"));

  stdfs::path const workspace = home.path / "ws";
  stdfs::create_directories(workspace);
  std::ofstream(outside / "bashrc") << "export A=1\n";
  stdfs::create_symlink(outside / "bashrc", workspace / "CLAUDE.md");
  json::object const args{{"templateId", "quillop"}, {"destPath", workspace.string()}};
  // The link occupies the name `CLAUDE.md`, so the preview lists it as overwritten, and nothing is
  // left to add.
  EXPECT_EQ(json::serialize(bridge.call("cmd_template_apply_preview", args)["result"]),
            R"({"overwrite":["CLAUDE.md"],"add":[]})");
  EXPECT_TRUE(bridge.call("cmd_apply_template_to_workspace", args)["result"].is_null());
  // Writing through the link would have changed `bashrc`. Instead the link itself is replaced by a
  // regular file holding the template's text.
  EXPECT_EQ(read_text(outside / "bashrc"), "export A=1\n");
  EXPECT_FALSE(stdfs::is_symlink(workspace / "CLAUDE.md"));
  EXPECT_EQ(read_text(workspace / "CLAUDE.md"), shipped);
  app->stop();
}

}  // namespace
}  // namespace quillop::integration
