/*
 * Checks the commit graph from single log lines up to the command that serves it. The parser tests
 * feed hand-built lines and whole outputs to the parsing functions. The repository tests run
 * read_git_graph against real repositories in a scratch folder, or against a GitGraphGit whose two
 * functions are replaced by lambdas, which makes it possible to force failures and record
 * arguments. The last test goes through the command harness, where the GitGraphGit comes from the
 * application and must be handed over before the command can succeed.
 */
#include "git_graph/git_graph.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "git_graph/commands.hpp"
#include "git_repo.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"

namespace quillop::git_graph {
namespace {

using testing::commit_file;
using testing::git;
using testing::init_repository;
using testing::real_git;

// The same byte that the log format writes as %x1f between its fields; the two must agree.
constexpr char sep = '\x1f';

// Puts a separator between fields but not after the last, so six fields give five separators. An
// empty sixth field therefore still leaves a trailing separator, which is how a line with empty
// refs differs from a five-field line.
std::string line_of(std::vector<std::string> const& fields) {
  std::string line;
  for (std::size_t at = 0; at < fields.size(); ++at) {
    if (at > 0) line += sep;
    line += fields[at];
  }
  return line;
}

// An expected value of nullopt means that the line must be refused as a whole, not read in part.
struct LineCase {
  char const* name;
  std::string line;
  std::optional<GitGraphCommit> expected;
};

TEST(GitGraphParse, reads_each_line_as_its_fields_say) {
  // The fields are hash, parents, author, time, subject and refs, and only the refs may be left
  // out. Refs split at a comma and one space: ", a,  b, " gives an empty piece, "a", " b" and an
  // empty piece, and the empty ones go. The time must be a whole signed 64-bit number with nothing
  // around it; 9223372036854775808 is one more than the largest.
  std::vector<LineCase> const cases = {
      {"a full line", line_of({"c3", "c2 c1", "Ann", "1700000000", "Merge branch 'x'", "HEAD -> main, origin/main, tag: v1"}),
       GitGraphCommit{"c3", {"c2", "c1"}, "Ann", 1700000000, "Merge branch 'x'", {"HEAD -> main", "origin/main", "tag: v1"}}},
      {"a root commit has no parents", line_of({"c1", "", "Ann", "5", "first", ""}), GitGraphCommit{"c1", {}, "Ann", 5, "first", {}}},
      {"parents split at runs of any white space", line_of({"c", " p1 \t p2\xe3\x80\x80p3 ", "A", "1", "s", ""}),
       GitGraphCommit{"c", {"p1", "p2", "p3"}, "A", 1, "s", {}}},
      {"five fields: no refs", line_of({"c", "", "A", "1", "s"}), GitGraphCommit{"c", {}, "A", 1, "s", {}}},
      {"refs keep their spaces, empty pieces dropped", line_of({"c", "", "A", "1", "s", ", a,  b, "}),
       GitGraphCommit{"c", {}, "A", 1, "s", {"a", " b"}}},
      {"fields beyond six are ignored", line_of({"c", "", "A", "1", "s", "r", "extra"}), GitGraphCommit{"c", {}, "A", 1, "s", {"r"}}},
      {"an empty hash is taken as it is", line_of({"", "", "A", "1", "s", ""}), GitGraphCommit{"", {}, "A", 1, "s", {}}},
      {"a plus sign", line_of({"c", "", "A", "+7", "s", ""}), GitGraphCommit{"c", {}, "A", 7, "s", {}}},
      {"a minus sign", line_of({"c", "", "A", "-7", "s", ""}), GitGraphCommit{"c", {}, "A", -7, "s", {}}},
      {"a subject with separators of its own kind", line_of({"c", "", "A", "1", "a, b", ""}),
       GitGraphCommit{"c", {}, "A", 1, "a, b", {}}},
      {"no separator", "c3 c2 Ann", std::nullopt},
      {"four fields", line_of({"c", "", "A", "1"}), std::nullopt},
      {"three fields", line_of({"c", "", "A"}), std::nullopt},
      {"a time that is no number", line_of({"c", "", "A", "soon", "s", ""}), std::nullopt},
      {"a time with a space", line_of({"c", "", "A", " 1", "s", ""}), std::nullopt},
      {"a time with two signs", line_of({"c", "", "A", "+-1", "s", ""}), std::nullopt},
      {"an empty time", line_of({"c", "", "A", "", "s", ""}), std::nullopt},
      {"a time beyond 64 bits", line_of({"c", "", "A", "9223372036854775808", "s", ""}), std::nullopt},
      {"a fractional time", line_of({"c", "", "A", "1.5", "s", ""}), std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(parse_commit_line(c.line), c.expected) << c.name;
  }
}

// The bad line has a word for its time. It and the blank line must vanish without taking their
// neighbours along, leaving two commits.
TEST(GitGraphParse, crlf_output_parses_like_lf_and_bad_lines_drop_alone) {
  auto const good1 = line_of({"c2", "c1", "A", "2", "second", "HEAD -> main"});
  auto const bad = line_of({"cx", "", "A", "later", "broken", ""});
  auto const good2 = line_of({"c1", "", "A", "1", "first", ""});
  auto const lf = parse_log_output(good1 + "\n" + bad + "\n\n" + good2);
  // A carriage return left on a line would end up in its last field, turning the ref into "HEAD ->
  // main\r" and the root's empty refs into a ref of their own.
  auto const crlf = parse_log_output(good1 + "\r\n" + bad + "\r\n\r\n" + good2 + "\r\n");
  ASSERT_EQ(lf.size(), 2u);
  EXPECT_EQ(lf[0].hash, "c2");
  EXPECT_EQ(lf[0].refs, std::vector<std::string>{"HEAD -> main"});
  EXPECT_EQ(lf[1].hash, "c1");
  EXPECT_EQ(lf[1].subject, "first");
  EXPECT_EQ(crlf, lf);
  EXPECT_TRUE(parse_log_output("").empty());
}

TEST(GitGraphParse, count_is_bounded) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t count;
  };
  // An absent limit means 1000; a given one is moved into the range 1 to 5000, so 0 becomes 1 and
  // 5001 becomes 5000.
  for (auto const& c : {Case{std::nullopt, 1000}, Case{0, 1}, Case{1, 1}, Case{4999, 4999}, Case{5000, 5000},
                        Case{5001, 5000}, Case{10000, 5000}}) {
    EXPECT_EQ(commit_count(c.limit), c.count) << (c.limit ? std::to_string(*c.limit) : "absent");
  }
}

// The serialized text is compared, so the order of the members counts as well as their values.
// Empty lists must be written as [] rather than left out.
TEST(GitGraphParse, writes_every_member_in_order) {
  GitGraphCommit const root{"c1", {}, "Ann", -3, "s \"q\"", {}};
  EXPECT_EQ(boost::json::serialize(to_json(root)),
            R"({"hash":"c1","parents":[],"author":"Ann","timestamp":-3,"subject":"s \"q\"","refs":[]})");
  GitGraphCommit const merge{"c3", {"c2", "c1"}, "A", 1, "m", {"tag: v1"}};
  EXPECT_EQ(boost::json::serialize(to_json(std::vector<GitGraphCommit>{merge})),
            R"([{"hash":"c3","parents":["c2","c1"],"author":"A","timestamp":1,"subject":"m","refs":["tag: v1"]}])");
}

// GoogleTest makes a new fixture object for each test, so each gets its own scratch folder.
class GitGraphRepository : public ::testing::Test {
 protected:
  // Has to run before the first git is started, as the identity and times apply only to processes
  // started afterwards.
  void SetUp() override { testing::use_test_identity(); }
  test_support::ScratchDir scratch_;
};

TEST_F(GitGraphRepository, lists_parents_and_refs_as_git_names_them) {
  auto const repo = scratch_ / "repo";
  init_repository(repo);
  auto const root = commit_file(repo, "a.txt", "root");
  git(repo, {"checkout", "-q", "-b", "feature"});
  auto const side = commit_file(repo, "b.txt", "side");
  git(repo, {"checkout", "-q", "main"});
  // A commit on main after the branch point makes the histories diverge, so the merge joins two
  // distinct parents.
  auto const main_tip = commit_file(repo, "c.txt", "main tip");
  git(repo, {"merge", "-q", "--no-ff", "--no-edit", "feature"});
  auto const merge = git(repo, {"rev-parse", "HEAD"});
  git(repo, {"tag", "v1"});
  // Writes a remote-tracking ref directly, so no remote is needed.
  git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  // The side commit stays reachable as the merge's second parent, so it is still listed after its
  // branch is gone.
  git(repo, {"branch", "-q", "-D", "feature"});

  auto graph = read_git_graph(real_git(), repo.string(), std::nullopt);
  ASSERT_TRUE(graph) << graph.error();
  // The root, the side commit, the main tip and the merge.
  ASSERT_EQ(graph->size(), 4u);
  auto const& top = graph->front();
  EXPECT_EQ(top.hash, merge);
  // The order carries meaning: the first parent is the branch that was merged into, the second the
  // one merged in.
  EXPECT_EQ(top.parents, (std::vector<std::string>{main_tip, side}));
  // In the order git writes them.
  EXPECT_EQ(top.refs, (std::vector<std::string>{"HEAD -> main", "tag: v1", "origin/main"}));
  EXPECT_EQ(top.author, "Test Author");
  EXPECT_EQ(top.timestamp, 1700000000);
  EXPECT_EQ(top.subject, "Merge branch 'feature'");
  // In topological order parents come after their children, so the root must be last.
  auto const& bottom = graph->back();
  EXPECT_EQ(bottom.hash, root);
  EXPECT_TRUE(bottom.parents.empty());
  EXPECT_TRUE(bottom.refs.empty());
  EXPECT_EQ(bottom.subject, "root");
}

TEST_F(GitGraphRepository, limits_the_count_from_1_to_5000) {
  auto const repo = scratch_ / "long";
  init_repository(repo);
  // 5003 commits are more than the cap of 5000, so a missing cap would show in the count. The
  // zeros ask for no merges and no tags.
  testing::fast_import(repo, testing::linear_history_stream(5003, 0, 0));
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t commits;
  };
  for (auto const& c : {Case{std::nullopt, 1000}, Case{0, 1}, Case{10000, 5000}, Case{7, 7}}) {
    auto graph = read_git_graph(real_git(), repo.string(), c.limit);
    ASSERT_TRUE(graph) << graph.error();
    EXPECT_EQ(graph->size(), c.commits) << (c.limit ? std::to_string(*c.limit) : "absent");
    // The limit cuts off the old end; the newest commit stays in front whatever the count.
    EXPECT_EQ(graph->front().subject, "commit 5003");
  }
}

TEST_F(GitGraphRepository, refuses_or_answers_empty_as_the_folder_is) {
  auto const empty = scratch_ / "empty";
  init_repository(empty);
  auto const plain = scratch_ / "plain";
  std::filesystem::create_directories(plain);
  auto const missing = (scratch_ / "gone").string();

  // A repository without commits is a valid, empty graph, unlike a folder that is no repository.
  auto none = read_git_graph(real_git(), empty.string(), 5);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  auto outside = read_git_graph(real_git(), plain.string(), 5);
  ASSERT_FALSE(outside);
  // Only a part of git's own message is matched, because the words around it are git's to choose.
  EXPECT_NE(outside.error().find("not a git repository"), std::string::npos) << outside.error();

  // The message says that the workspace does not exist and ends with the path as it was given.
  EXPECT_EQ(read_git_graph(real_git(), missing, 5).error(), "工作区不存在：" + missing);

  // A file is no folder; a link to a folder is.
  test_support::write_file(scratch_ / "file", "x");
  EXPECT_EQ(read_git_graph(real_git(), (scratch_ / "file").string(), 5).error(), "工作区不存在：" + (scratch_ / "file").string());
  // With one commit in the target, the result through the link can be told from an empty graph.
  commit_file(empty, "a.txt", "one");
  std::filesystem::create_directory_symlink(empty, scratch_ / "link");
  auto linked = read_git_graph(real_git(), (scratch_ / "link").string(), 5);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->size(), 1u);
}

// The folder is missing as well, so the error also shows the order of the checks: git's
// availability is asked about before the folder is looked at.
TEST_F(GitGraphRepository, without_git_runs_nothing) {
  int runs = 0;
  GitGraphGit const missing{.available = [] { return false; },
                            .run = [&runs](std::filesystem::path const&, std::vector<std::string> const&)
                                -> std::expected<std::string, std::string> {
                              ++runs;
                              return std::string();
                            }};
  EXPECT_EQ(read_git_graph(missing, (scratch_ / "gone").string(), 5).error(), "git 不可用（未安装或不在 PATH）");
  EXPECT_EQ(runs, 0);
}

// Only the failure that says the branch has no commits yet becomes an empty graph. Any other text,
// such as a bad revision or a timeout, must reach the caller unchanged.
TEST_F(GitGraphRepository, a_failure_naming_no_commits_is_an_empty_graph_and_others_pass_through) {
  struct Case {
    std::string failure;
    bool empty_graph;
  };
  for (auto const& c : {Case{"fatal: your current branch 'main' does not have any commits yet", true},
                        Case{"fatal: bad revision", false}, Case{"git 运行超时（600 秒）", false}}) {
    GitGraphGit const failing{.available = [] { return true; },
                              .run = [&c](std::filesystem::path const&, std::vector<std::string> const&)
                                  -> std::expected<std::string, std::string> { return std::unexpected(c.failure); }};
    // The scratch folder exists, so the folder check passes and the runner's failure is what gets
    // judged.
    auto graph = read_git_graph(failing, scratch_.path().string(), std::nullopt);
    if (c.empty_graph) {
      ASSERT_TRUE(graph) << c.failure;
      EXPECT_TRUE(graph->empty());
    } else {
      EXPECT_EQ(graph.error(), c.failure);
    }
  }
}

TEST_F(GitGraphRepository, runs_one_log_with_the_fixed_format) {
  std::vector<std::string> seen;
  std::filesystem::path seen_dir;
  GitGraphGit const recording{.available = [] { return true; },
                              .run = [&](std::filesystem::path const& dir, std::vector<std::string> const& args)
                                  -> std::expected<std::string, std::string> {
                                seen_dir = dir;
                                seen = args;
                                return std::string();
                              }};
  // The limit of 0 shows up below as --max-count=1, so the bound is applied before git runs. The
  // recorder's empty output counts as a success with no commits.
  ASSERT_TRUE(read_git_graph(recording, scratch_.path().string(), 0));
  EXPECT_EQ(seen_dir, scratch_.path());
  // The placeholders stand in the order the parser reads: hash, parents, author name, author time,
  // subject, ref names.
  EXPECT_EQ(seen, (std::vector<std::string>{"log", "--all", "--topo-order", "--max-count=1",
                                            "--pretty=format:%H%x1f%P%x1f%an%x1f%at%x1f%s%x1f%D"}));
}

TEST_F(GitGraphRepository, the_command_answers_the_graph_or_the_text) {
  auto const repo = scratch_ / "repo";
  init_repository(repo);
  commit_file(repo, "a.txt", "one");
  commit_file(repo, "b.txt", "two");
  // Declared before the harness that uses it, and so destroyed after it.
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  auto const list = commands();

  // Without the application's git the command cannot reach git.
  EXPECT_EQ(test_support::error_text(harness.call(list, "cmd_git_graph", boost::json::object{{"workspace", repo.string()}})),
            "git 不可用（未安装或不在 PATH）");

  // Must come after the call above, which relies on the application having no GitGraphGit yet.
  harness.app().manage(std::make_shared<GitGraphGit>(real_git()));
  struct Case {
    boost::json::value limit;
    std::size_t commits;
  };
  // A null limit is taken like an absent one, and both commits fit in the default. The 10000 is
  // accepted and bounded, not refused.
  for (auto const& c : {Case{nullptr, 2}, Case{0, 1}, Case{10000, 2}}) {
    boost::json::object args{{"workspace", repo.string()}};
    args["limit"] = c.limit;
    auto answer = harness.call(list, "cmd_git_graph", args);
    ASSERT_TRUE(answer) << test_support::error_text(answer);
    ASSERT_TRUE(answer->is_array());
    EXPECT_EQ(answer->as_array().size(), c.commits) << boost::json::serialize(c.limit);
    // Holds for the limit of 1 too: the one commit kept is the newest.
    EXPECT_EQ(answer->as_array()[0].as_object().at("subject"), "two");
  }
  auto absent = harness.call(list, "cmd_git_graph", boost::json::object{{"workspace", repo.string()}});
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->as_array().size(), 2u);

  auto const missing = (scratch_ / "gone").string();
  EXPECT_EQ(test_support::error_text(harness.call(list, "cmd_git_graph", boost::json::object{{"workspace", missing}})),
            "工作区不存在：" + missing);
  // Bad arguments are refused before anything runs.
  for (auto const& bad : {boost::json::object{}, boost::json::object{{"workspace", 5}},
                          boost::json::object{{"workspace", repo.string()}, {"limit", -1}},
                          boost::json::object{{"workspace", repo.string()}, {"limit", 4294967296}}}) {
    // A limit of -1 is refused, whereas 0 is raised to 1. 4294967296 is 2^32, one more than an
    // unsigned 32-bit number can hold, and is refused instead of being cut to 5000.
    EXPECT_FALSE(harness.call(list, "cmd_git_graph", bad)) << boost::json::serialize(bad);
  }
}

}  // namespace
}  // namespace quillop::git_graph
