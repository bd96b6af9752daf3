// The staged application's read-only workspace commands through its bridge client,
// `quillop-ipc`, with HOME and the workspace in a temporary folder: the file tree and its
// expansion, the fuzzy name search, and the path checks' limit.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <sys/stat.h>

#include <fmt/format.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A test fills the workspace first, then calls `start()`, then sends commands. `home` is declared
// before `app`, and members are destroyed in reverse order, so the process handle goes before the
// temporary folder it was launched on.
class WorkspaceTreeApp : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(workspace()); }

  fs::path workspace() const { return home.path / "ws"; }
  void touch(std::string const& relative) const {
    // An output stream creates a file but not its folders, so the parents come first:
    // `touch("a/b/c/d/e.txt")` makes four folders and one file.
    fs::create_directories((workspace() / relative).parent_path());
    std::ofstream(workspace() / relative) << "x";
  }

  // A fatal failure returns from `start()` alone, not from its caller, so tests wrap this call in
  // `ASSERT_NO_FATAL_FAILURE` again.
  void start() { ASSERT_NO_FATAL_FAILURE(launch_app(home, app)); }

  // The command's result as JSON; a failed run fails the test and answers null.
  json::value result(std::string const& command, json::object args) {
    auto const run = run_ipc_tool(home.path, command, json::serialize(args));
    // A fatal assertion cannot be used in a function that returns a value, so this one only
    // records the failure. Callers check the kind of the answer before they look inside it.
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    if (run.exit_code != 0) return nullptr;
    return json::parse(run.out);
  }
  // The command's error text, as `quillop-ipc` prints it.
  std::string error(std::string const& command, json::object args) {
    auto const run = run_ipc_tool(home.path, command, json::serialize(args));
    // Exit code 1 is the one that carries a command's error. Another code comes back as, for
    // example, "exit 0: …" with the output, so a command that wrongly succeeds fails the
    // comparison and shows what it answered.
    if (run.exit_code != 1) return fmt::format("exit {}: {}", run.exit_code, run.out);
    std::string text = run.err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
};

std::vector<std::string> names_of(json::value const& children) {
  std::vector<std::string> names;
  for (auto const& child : children.as_array()) {
    auto const& node = child.as_object();
    // The slash puts the kind into the name, so one list comparison checks names, order and which
    // entries are folders.
    names.push_back(std::string(node.at("name").as_string()) + (node.at("type").as_string() == "dir" ? "/" : ""));
  }
  return names;
}

// The pointer leads into `children` itself, so the answer it came from must outlive it.
json::object const* child_named(json::value const& children, std::string_view name) {
  for (auto const& child : children.as_array())
    if (child.as_object().at("name").as_string() == name) return &child.as_object();
  return nullptr;
}

TEST_F(WorkspaceTreeApp, the_tree_lists_what_the_panel_shows_and_stops_at_its_limits) {
  touch(".git/config");
  touch(".DS_Store");
  touch(".env");
  touch("a/b/c/d/e.txt");
  touch("B/inside.txt");
  touch("c/inside.txt");
  touch("Makefile");
  touch("main.c");
  fs::create_symlink(workspace() / "missing", workspace() / "dangling");
  // Neither the pipe nor the dangling link above appears in the expected list below.
  ASSERT_EQ(::mkfifo((workspace() / "pipe").c_str(), 0600), 0);
  // One file more than the 10,000 the tree answers with, so that the cut is seen.
  for (int i = 0; i < 10'001; ++i) {
    fs::create_directories(home.path / "big");
    std::ofstream(home.path / "big" / fmt::format("f{:05}", i));
  }
  ASSERT_NO_FATAL_FAILURE(start());

  auto const answer = result("cmd_workspace_dir_tree", {{"workspace", workspace().string()}});
  ASSERT_TRUE(answer.is_object());
  auto const& tree = answer.at("tree");
  // Folders come before files, and each group is ordered without regard to case: "B/" falls
  // between "a/" and "c/", and "main.c" precedes "Makefile" because "i" comes before "k". `.env`
  // is listed, while `.git` and `.DS_Store` are not.
  EXPECT_EQ(names_of(tree.at("children")), (std::vector<std::string>{"a/", "B/", "c/", ".env", "main.c", "Makefile"}));
  EXPECT_EQ(answer.at("truncated"), json::value(false));
  auto const* a = child_named(tree.at("children"), "a");
  ASSERT_NE(a, nullptr);
  auto const* b = child_named(a->at("children"), "b");
  ASSERT_NE(b, nullptr);
  auto const* c = child_named(b->at("children"), "c");
  ASSERT_NE(c, nullptr);
  auto const* d = child_named(c->at("children"), "d");
  ASSERT_NE(d, nullptr);
  // The fourth level down is listed but not read: `d` holds `e.txt`, yet has no children and says
  // `"loaded":false`. The expand command below fetches them.
  EXPECT_EQ(json::serialize(*d), R"({"id":"a/b/c/d","name":"d","path":"a/b/c/d","type":"dir","children":[],"loaded":false})");

  auto const expanded = result("cmd_workspace_dir_expand", {{"workspace", workspace().string()}, {"path", "a/b/c/d"}});
  ASSERT_TRUE(expanded.is_object());
  EXPECT_EQ(json::serialize(expanded),
            R"({"children":[{"id":"a/b/c/d/e.txt","name":"e.txt","path":"a/b/c/d/e.txt","type":"file"}],"loaded":true})");
  EXPECT_EQ(error("cmd_workspace_dir_expand", {{"workspace", workspace().string()}, {"path", "../x"}}),
            "Path escapes workspace root");

  auto const big = result("cmd_workspace_dir_tree", {{"workspace", (home.path / "big").string()}});
  ASSERT_TRUE(big.is_object());
  EXPECT_EQ(big.at("tree").at("children").as_array().size(), 10'000u);
  EXPECT_EQ(big.at("truncated"), json::value(true));
  // The summary counts the entries listed, not the 10,001 on disk.
  EXPECT_EQ(json::serialize(big.at("summary")), R"({"totalFiles":10000,"totalDirs":0})");
}

TEST_F(WorkspaceTreeApp, the_search_finds_names_by_smart_case_and_skips_what_is_hidden) {
  touch("README.md");
  touch("docs/readme.md");
  touch(".env");
  touch(".hidden/readme.md");
  touch("node_modules/pkg/readme.md");
  fs::create_symlink(workspace() / "README.md", workspace() / "readme-link.md");
  fs::create_directories(home.path / "outside");
  std::ofstream(home.path / "outside" / "readme.md") << "x";
  fs::create_symlink(home.path / "outside", workspace() / "linked");
  ASSERT_NO_FATAL_FAILURE(start());

  // A set makes the comparison independent of the order of the hits. A failed run gives an empty
  // set, but `result()` has by then failed the test.
  auto search = [&](std::string const& query) {
    std::set<std::string> paths;
    auto const found = result("cmd_workspace_search_files_fuzzy", {{"workspace", workspace().string()}, {"query", query}});
    if (!found.is_array()) return paths;
    for (auto const& hit : found.as_array()) paths.insert(std::string(hit.at("path").as_string()));
    return paths;
  };
  // A query in small letters matches either case, while the capitals in the next one match only
  // capitals. The link to `README.md` and the copies under `.hidden`, `node_modules` and `linked`
  // stay out.
  EXPECT_EQ(search("readme"), (std::set<std::string>{"README.md", "docs/readme.md"}));
  EXPECT_EQ(search("README"), (std::set<std::string>{"README.md"}));
  EXPECT_EQ(search("env"), std::set<std::string>{});
  EXPECT_EQ(search("pkg"), std::set<std::string>{});
  EXPECT_EQ(search("linked"), std::set<std::string>{});

  json::array paths;
  // 201 is one over the limit. Removing the last path leaves p0 to p199, which is accepted, and
  // the answer has 200 results although none of these files exists.
  for (int i = 0; i < 201; ++i) paths.push_back(json::value(fmt::format("p{}", i)));
  EXPECT_EQ(error("cmd_workspace_check_paths", {{"workspace", workspace().string()}, {"paths", paths}}),
            "Too many paths (max 200).");
  paths.pop_back();
  auto const checked = result("cmd_workspace_check_paths", {{"workspace", workspace().string()}, {"paths", paths}});
  ASSERT_TRUE(checked.is_object());
  EXPECT_EQ(checked.at("results").as_object().size(), 200u);
}

}  // namespace
}  // namespace quillop::integration
