/*
 * Calls the workspace tree commands by name with JSON arguments and compares their answers and
 * refusals with exact texts. The fixture lays out a small workspace of one folder and two files,
 * then passes calls through a harness that yields either a JSON value or an error. Success is
 * asserted before a result is dereferenced; refusals go through a helper that flattens both
 * outcomes into one string. Many answers are compared in serialised form, so key order and absent
 * keys are part of what is checked.
 */
#include "workspace_files/tree_commands.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace quillop::workspace_files {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class TreeCommands : public testing::ScratchHome {
 protected:
  TreeCommands() {
    // Members are initialised before this body runs, so `root_` is ready here. The resulting two
    // files and one folder are the totals that the tree test expects.
    write(root_ / "src" / "main.c", "int main;");
    write(root_ / "README.md", "# x");
  }

  framework::CommandResult call(std::string_view name, json::object args) {
    return harness_.call(commands_, name, json::value(std::move(args)));
  }
  // Turns either outcome into text. An unexpected success becomes "<ok> " plus its JSON, so a
  // failed comparison shows what the command answered.
  std::string error(std::string_view name, json::object args) {
    auto const result = call(name, std::move(args));
    if (result) return "<ok> " + json::serialize(*result);
    return test_support::error_text(result);
  }
  // Repeats one text `count` times, so a limit on the list can be told apart from a limit on
  // distinct paths.
  static json::array paths(std::size_t count) {
    json::array list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(json::value("src"));
    return list;
  }

  fs::path const root_ = home() / "ws";
  std::string const workspace_ = root_.string();
  // Names an existing file, which makes the workspace check fail on the kind of entry rather than
  // on a missing path.
  std::string const not_a_folder_ = (root_ / "README.md").string();
  std::vector<framework::Command> const commands_ = tree_commands();
  // Must stay above `harness_`: members are built in declaration order and destroyed in reverse,
  // and the harness is constructed from this object.
  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(TreeCommands, refusals_carry_the_checks_texts) {
  struct Case {
    std::string command;
    json::object args;
    std::string expected;
  };
  // Some rows fix the order of checks. With 201 paths and a bad workspace the count text wins;
  // with one path and the same workspace the folder text appears. "src/../../x" goes down one
  // level and up two, ending beside the workspace although it starts inside.
  Case const cases[] = {
      {"cmd_workspace_dir_tree", {{"workspace", not_a_folder_}},
       "Workspace path is not a directory or does not exist: " + not_a_folder_},
      {"cmd_workspace_dir_expand", {{"workspace", workspace_}, {"path", "../x"}}, "Path escapes workspace root"},
      {"cmd_workspace_dir_expand", {{"workspace", workspace_}, {"path", "src/../../x"}},
       "Path escapes workspace root"},
      {"cmd_workspace_dir_expand", {{"workspace", workspace_}, {"path", "/etc"}},
       "Path must be relative to workspace root"},
      {"cmd_workspace_dir_expand", {{"workspace", not_a_folder_}, {"path", "src"}},
       "Workspace path is not a directory or does not exist: " + not_a_folder_},
      {"cmd_workspace_search_files_fuzzy", {{"workspace", not_a_folder_}, {"query", "main"}},
       "Workspace path is not a directory or does not exist: " + not_a_folder_},
      {"cmd_workspace_check_paths", {{"workspace", workspace_}, {"paths", paths(201)}}, "Too many paths (max 200)."},
      {"cmd_workspace_check_paths", {{"workspace", not_a_folder_}, {"paths", paths(201)}},
       "Too many paths (max 200)."},
      {"cmd_workspace_check_paths", {{"workspace", not_a_folder_}, {"paths", paths(1)}},
       "Workspace path is not a directory or does not exist: " + not_a_folder_},
      {"cmd_check_local_paths", {{"paths", paths(201)}}, "Too many paths (max 200)."},
      {"cmd_workspace_dir_tree", {},
       "invalid args `workspace` for command `cmd_workspace_dir_tree`: command cmd_workspace_dir_tree missing "
       "required key workspace"},
  };
  for (auto const& c : cases) EXPECT_EQ(error(c.command, c.args), c.expected) << c.command << " " << json::serialize(c.args);
}

TEST_F(TreeCommands, the_tree_and_an_expansion_answer_their_records) {
  auto const tree = call("cmd_workspace_dir_tree", {{"workspace", workspace_}});
  ASSERT_TRUE(tree) << test_support::error_text(tree);
  EXPECT_EQ(tree->at("root"), json::value(workspace_));
  // The root itself is not counted: `src` is the one folder, `main.c` and `README.md` the two
  // files.
  EXPECT_EQ(json::serialize(tree->at("summary")), R"({"totalFiles":2,"totalDirs":1})");
  EXPECT_EQ(tree->at("truncated"), json::value(false));

  auto const expanded = call("cmd_workspace_dir_expand", {{"workspace", workspace_}, {"path", "src"}});
  ASSERT_TRUE(expanded) << test_support::error_text(expanded);
  EXPECT_EQ(json::serialize(*expanded),
            R"({"children":[{"id":"src/main.c","name":"main.c","path":"src/main.c","type":"file"}],"loaded":true})");
}

TEST_F(TreeCommands, a_blank_query_answers_nothing_without_looking_at_the_workspace) {
  // U+3000 is the ideographic space, so blankness has to be judged beyond ASCII. The workspace is
  // the one refused for the query "main" in the refusal cases, so an empty array here means the
  // query was examined first.
  for (std::string const query : {"", "   ", "\t\u3000"}) {
    auto const found = call("cmd_workspace_search_files_fuzzy", {{"workspace", not_a_folder_}, {"query", query}});
    ASSERT_TRUE(found) << test_support::error_text(found);
    EXPECT_EQ(*found, json::value(json::array())) << "'" << query << "'";
  }
  auto const found = call("cmd_workspace_search_files_fuzzy", {{"workspace", workspace_}, {"query", "main"}});
  ASSERT_TRUE(found) << test_support::error_text(found);
  EXPECT_EQ(json::serialize(*found), R"([{"path":"src/main.c","name":"main.c","type":"file"}])");
}

TEST_F(TreeCommands, path_checks_answer_under_each_text_as_sent) {
  // "../ws" leads back to the workspace folder, which does exist, yet it must answer false because
  // it leaves the root on the way. " src " is found as `src` but keeps its spaces as a key, hence
  // six results for six texts.
  auto const checked = call("cmd_workspace_check_paths",
                            {{"workspace", workspace_}, {"paths", {" src ", "src", "README.md", "gone", "../ws", ""}}});
  ASSERT_TRUE(checked) << test_support::error_text(checked);
  auto const& results = checked->at("results").as_object();
  EXPECT_EQ(results.size(), 6u);
  EXPECT_EQ(json::serialize(results.at(" src ")), R"({"exists":true,"type":"dir"})");
  EXPECT_EQ(json::serialize(results.at("src")), R"({"exists":true,"type":"dir"})");
  EXPECT_EQ(json::serialize(results.at("README.md")), R"({"exists":true,"type":"file"})");
  EXPECT_EQ(json::serialize(results.at("gone")), R"({"exists":false,"type":"file"})");
  EXPECT_EQ(json::serialize(results.at("../ws")), R"({"exists":false,"type":"file"})");
  EXPECT_EQ(json::serialize(results.at("")), R"({"exists":false,"type":"file"})");

  // 200 is the largest accepted count; 201 is refused above.
  auto const many = call("cmd_workspace_check_paths", {{"workspace", workspace_}, {"paths", paths(200)}});
  ASSERT_TRUE(many) << test_support::error_text(many);
  EXPECT_EQ(many->at("results").as_object().size(), 1u) << "one key per distinct text";

  // Here absolute paths are looked up and a relative one answers as absent, the reverse of the
  // workspace variant. A null `workspace` argument is tolerated.
  std::string const home_folder = home().string();
  auto const local = call("cmd_check_local_paths",
                          {{"paths", {home_folder, "relative/path", (root_ / "README.md").string()}},
                           {"workspace", nullptr}});
  ASSERT_TRUE(local) << test_support::error_text(local);
  auto const& local_results = local->at("results").as_object();
  EXPECT_EQ(json::serialize(local_results.at(home_folder)), R"({"exists":true,"type":"dir"})");
  EXPECT_EQ(json::serialize(local_results.at("relative/path")), R"({"exists":false,"type":"file"})");
  EXPECT_EQ(json::serialize(local_results.at((root_ / "README.md").string())), R"({"exists":true,"type":"file"})");
}

}  // namespace
}  // namespace quillop::workspace_files
