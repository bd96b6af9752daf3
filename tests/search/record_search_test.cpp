/*
 * Tasks and thoughts are built in memory, searched with a query and a limit, and the hits compared
 * by snippet, order, total and JSON text. A task can also match through its document on disk, so
 * tests that need one write it under the data folder before they search. Thoughts match by content
 * or tags alone.
 */
#include "search/record_search.hpp"

#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::search {
namespace {

task_center::Task make_task(std::string id, std::string name, std::optional<std::string> description = std::nullopt,
                            std::vector<std::string> tags = {}) {
  task_center::Task task;
  task.id = std::move(id);
  task.name = std::move(name);
  task.description = std::move(description);
  task.tags = std::move(tags);
  task.workspace_id = "ws-1";
  task.updated_at = 42;
  return task;
}

thought::Thought make_thought(std::string id, std::string content, std::vector<std::string> tags = {}) {
  thought::Thought thought;
  thought.id = std::move(id);
  thought.content = std::move(content);
  thought.tags = std::move(tags);
  thought.updated_at = 7;
  return thought;
}

void write_task_doc(std::string const& id, std::string const& text) {
  auto const dir = *identity::quillop_data_dir() / "tasks" / id;
  std::filesystem::create_directories(dir);
  test_support::write_file(dir / "task.md", text);
}

// Snippets keep the order of the hits, so comparing them also checks that results follow the order
// of the input.
std::vector<std::string> snippets(TaskSearchResult const& result) {
  std::vector<std::string> out;
  for (auto const& hit : result.hits) out.push_back(hit.snippet);
  return out;
}

TEST(TaskSearch, the_cheapest_matching_rule_gives_the_snippet) {
  std::string const before(500, 'a');
  std::string const after(300, 'z');
  // This document matches as well, but the name has already matched, so the snippet must come from
  // the name and the task is listed once.
  write_task_doc("t-name", "the needle is in the doc too");
  write_task_doc("t-doc", before + "needle" + after);
  // The word is there, but the stray byte makes the document invalid UTF-8, and the task gives no
  // hit.
  write_task_doc("t-bad", "needle \xff");
  std::vector<task_center::Task> const tasks = {
      make_task("t-name", "Find the NEEDLE"),
      make_task("t-desc", "other", "a needle described"),
      make_task("t-tags", "other", "nothing", {"alpha", "NeedleTag", "beta"}),
      make_task("t-doc", "other"),
      make_task("t-missing", "other"),
      make_task("t-bad", "other"),
      make_task("../escape", "other"),
  };
  // Blanks around the query are trimmed and case is ignored, so it finds NEEDLE, needle and
  // NeedleTag.
  auto const result = search_tasks_in(tasks, "  Needle ", 50);
  // The match starts at character 500. The snippet keeps 90 characters before it and 91 after it,
  // with an ellipsis at both ends because text is cut off on each side.
  std::string const expected_doc = "…" + std::string(90, 'a') + "needle" + std::string(91, 'z') + "…";
  EXPECT_EQ(snippets(result), (std::vector<std::string>{"Find the NEEDLE", "a needle described",
                                                         "tags: alpha, NeedleTag, beta", expected_doc}));
  EXPECT_EQ(result.total, 4u);
}

TEST(TaskSearch, a_blank_query_lists_up_to_the_limit_with_empty_snippets) {
  std::vector<task_center::Task> const tasks = {make_task("a", "one"), make_task("b", "two"), make_task("c", "three")};
  auto const result = search_tasks_in(tasks, " \t", 2);
  EXPECT_EQ(snippets(result), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(result.hits[1].id, "b");
  // A limit of 0 yields nothing, even for a query that matches.
  EXPECT_TRUE(search_tasks_in(tasks, "one", 0).hits.empty());
}

TEST(TaskSearch, hits_are_written_with_the_interface_keys) {
  auto const result = search_tasks_in({make_task("a", "one")}, "one", 50);
  // KeyOrder::as_given leaves the keys in the order to_value sets them, so the expected text fixes
  // that order as well as the names.
  EXPECT_EQ(json::serialize(json::to_value(result), json::Layout::compact, json::KeyOrder::as_given),
            R"({"hits":[{"id":"a","name":"one","snippet":"one","status":"todo","workspaceId":"ws-1",)"
            R"("updatedAt":42}],"total":1})");
}

TEST(ThoughtSearch, matches_content_or_tags_and_always_cuts_the_content) {
  std::string const long_content = std::string(200, 'x');
  std::vector<thought::Thought> const thoughts = {
      make_thought("content", "Remember the Milk"),
      make_thought("tag", long_content, {"milk-run"}),
      make_thought("none", "nothing here", {"other"}),
      make_thought("short-tag", "short", {"MILK"}),
  };
  auto const result = search_thoughts_in(thoughts, "milk", 50);
  ASSERT_EQ(result.hits.size(), 3u);
  EXPECT_EQ(result.hits[0].snippet, "Remember the Milk");
  // This thought matched by its tag, so there is no place in the content to centre on: the first
  // 180 of 200 characters are kept, with no ellipsis.
  EXPECT_EQ(result.hits[1].snippet, std::string(180, 'x'));
  EXPECT_EQ(result.hits[1].tags, (std::vector<std::string>{"milk-run"}));
  EXPECT_EQ(result.hits[2].snippet, "short");
  // The total counts the hits returned, not the thoughts that would match: 2 of 4 here, and 0
  // under a limit of 0.
  EXPECT_EQ(search_thoughts_in(thoughts, "", 2).total, 2u);
  EXPECT_EQ(search_thoughts_in(thoughts, "milk", 0).total, 0u);
  EXPECT_EQ(json::serialize(json::to_value(search_thoughts_in({thoughts[0]}, "milk", 50)), json::Layout::compact,
                            json::KeyOrder::as_given),
            R"({"hits":[{"id":"content","snippet":"Remember the Milk","tags":[],"updatedAt":7}],"total":1})");
}

// A capital sigma lower-cases to a final or an inner one by what follows it: a word glued to
// the next by punctuation is still found by the word typed alone, and the snippet is cut
// around it.
TEST(ThoughtSearch, a_word_ending_in_sigma_is_found_glued_or_alone) {
  std::string const head(100, 'a');
  std::vector<thought::Thought> const thoughts = {
      make_thought("content", head + " ΟΔΟΣ.ΚΑΙ"),
      make_thought("tag", "untagged words", {"ΛΟΓΟΣ.TXT"}),
      make_thought("none", "nothing here"),
  };
  struct Case {
    char const* query;
    std::string id;
    std::string snippet;
  };
  // Before ".ΚΑΙ" the capital sigma counts as inside a word and lower-cases to σ, while a query
  // typed alone ends in ς, so the two must be treated as equal. The match starts at character 101,
  // after 100 letters and a blank; keeping 90 before it leaves 89 letters and the blank. The text
  // ends soon after, so no ellipsis follows.
  Case const cases[] = {
      {"οδος", "content", "\u2026" + std::string(89, 'a') + " ΟΔΟΣ.ΚΑΙ"},
      {"ΟΔΟΣ", "content", "\u2026" + std::string(89, 'a') + " ΟΔΟΣ.ΚΑΙ"},
      {"λογος", "tag", "untagged words"},
  };
  for (auto const& c : cases) {
    auto const result = search_thoughts_in(thoughts, c.query, 50);
    ASSERT_EQ(result.hits.size(), 1u) << c.query;
    EXPECT_EQ(result.hits[0].id, c.id) << c.query;
    EXPECT_EQ(result.hits[0].snippet, c.snippet) << c.query;
  }
  // Task names follow the same sigma rule, and this one is short enough to be shown whole.
  auto const tasks = search_tasks_in({make_task("t", "Plan ΟΔΟΣ.ΚΑΙ"), make_task("u", "other")}, "οδος", 50);
  EXPECT_EQ(snippets(tasks), (std::vector<std::string>{"Plan ΟΔΟΣ.ΚΑΙ"}));
}

}  // namespace
}  // namespace quillop::search
