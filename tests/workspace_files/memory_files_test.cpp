// Memory files: the classification and name tests, the inventory's order and its five entries
// in a fresh workspace, reads, compare-and-swap writes, exclusive creates from the templates,
// renames that never replace, deletes, and a linked `memory` or `.claude` that never carries
// a listing or a change outside the workspace. The commands are called as the bridge calls
// them.
#include "workspace_files/memory_files.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"
#include "workspace_files/memory_commands.hpp"
#include "workspace_files/memory_rules.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace quillop::workspace_files::memory_files {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using test_support::error_text;
using testing::error_of;

// 2024-03-10 at noon UTC: the same date in every zone from UTC-11 to UTC+11.
constexpr std::chrono::milliseconds kMarchTenth{1'710'072'000'000};

// Runs the memory functions on an empty `ws` folder, either directly or through the command table.
// Direct calls can be given the fixed clock, while commands go through the harness and its
// runtime.
class MemoryFiles : public testing::ScratchHome {
 protected:
  MemoryFiles() { stdfs::create_directories(root_); }

  // Adds the workspace path to the arguments, so a test spells out just what is particular to its
  // command. The arguments are taken by value because they are changed and then moved on.
  framework::CommandResult call(std::string_view name, json::object args) {
    args.emplace("workspacePath", root_.string());
    return harness_.call(commands_, name, json::value(std::move(args)));
  }

  std::string workspace() const { return root_.string(); }

  stdfs::path const root_ = home() / "ws";
  // Makes date rules repeatable: with this clock an unnamed daily log is 2024-03-10, and
  // 2024-03-11 already lies in the future.
  runtime::ManualClock clock_{std::chrono::milliseconds(0), kMarchTenth};
  // Must stay declared before harness_, which is constructed from it. Members are built in
  // declaration order and destroyed in reverse, so the runtime also outlives the harness.
  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
  std::vector<framework::Command> const commands_ = memory_commands();
};

// Flattens a result into one line, so a table row can hold either a classification or an error. A
// missing budget prints as `null`, and a flag that is off leaves no word behind.
std::string describe(std::expected<MemoryFileClass, std::string> const& found) {
  if (!found) return found.error();
  return std::string(spelling(found->layer)) + " " + found->display_name +
         " budget=" + (found->budget ? std::to_string(*found->budget) : "null") +
         (found->deletable ? " deletable" : "") + (found->editable ? " editable" : "");
}

// Classification looks at the path text alone; no workspace is passed and no file has to exist.
// Folder names and CLAUDE.md are matched with their case, the extension without it, and a
// backslash separates like a slash.
TEST(MemoryClassification, paths_classify_by_their_pieces) {
  // Dates are checked by shape and range, not against a calendar: month 01 to 12 and day 01 to 31.
  // So 2024-02-31 is a daily log, 2024-13-01 is not, and 2024-1-01 fails for its single digit.
  // Paths in a managed place with a bad file name get the more specific name error.
  struct Case {
    std::string_view path;
    std::string expected;
  } const cases[] = {
      {"CLAUDE.md", "autoload CLAUDE.md budget=null editable"},
      {"UPDATE_MEMORY.md", "instruction UPDATE_MEMORY.md budget=null deletable editable"},
      {"memory/2024-02-31.md", "daily 2024-02-31 budget=null deletable editable"},
      {"memory/2024-01-05.MD", "daily 2024-01-05 budget=null deletable editable"},
      {".claude/rules/02-SOUL.md", "autoload 02-SOUL.md budget=6144 editable"},
      {".claude/rules/03-user.md", "autoload 03-user.md budget=20480 editable"},
      {".claude/rules/04-Memory.md", "autoload 04-Memory.md budget=51200 editable"},
      {".claude/rules/05-style.md", "autoload 05-style.md budget=null deletable editable"},
      {"memory/gardener/state.JSON", "gardener state.JSON budget=null"},
      {"memory/gardener/log.md", "gardener log.md budget=null"},
      {"memory/topics/plan.md", "topic plan budget=null deletable editable"},
      {"memory\\topics\\plan.md", "topic plan budget=null deletable editable"},
      {"memory/2024-13-01.md", "'memory/2024-13-01.md' is not a manageable memory file"},
      {"memory/2024-1-01.md", "'memory/2024-1-01.md' is not a manageable memory file"},
      {"memory/notes.md", "'memory/notes.md' is not a manageable memory file"},
      {"Memory/2024-01-05.md", "'Memory/2024-01-05.md' is not a manageable memory file"},
      {"claude.md", "'claude.md' is not a manageable memory file"},
      {"./CLAUDE.md", "'./CLAUDE.md' is not a manageable memory file"},
      {"memory//topics/a.md", "'memory//topics/a.md' is not a manageable memory file"},
      {"memory/topics/", "'memory/topics/' is not a manageable memory file"},
      {"", "'' is not a manageable memory file"},
      {"/CLAUDE.md", "'/CLAUDE.md' is not a manageable memory file"},
      {"memory/topics/../a.md", "'memory/topics/../a.md' is not a manageable memory file"},
      {".claude/rules/notes.txt", "'.claude/rules/notes.txt' is not a manageable memory file"},
      {".claude/rules/sub/a.md", "'.claude/rules/sub/a.md' is not a manageable memory file"},
      {"memory/gardener/.json", "'memory/gardener/.json' is not a manageable memory file"},
      {"memory/gardener/data.yaml", "'memory/gardener/data.yaml' is not a manageable memory file"},
      {"memory/topics/.md", "'memory/topics/.md' is not a manageable memory file"},
      {"memory/topics/plan\xF0\x9F\x98\x80",
       "'memory/topics/plan\xF0\x9F\x98\x80' is not a manageable memory file"},
      {"memory/topics/a:b.md", "Name contains invalid characters"},
      {"memory/topics/ a.md", "Name cannot start or end with whitespace"},
      {"memory/topics/con.md", "'con.md' is a reserved Windows filename"},
  };
  // One row ends in a four-byte character without an extension. Its last three bytes lie inside
  // that character, so a test for a three-byte `.md` ending has to cope with a cut there.
  for (auto const& c : cases) EXPECT_EQ(describe(classify(c.path)), c.expected) << c.path;
}

TEST(MemoryClassification, name_tests_work_on_bytes) {
  // A rule's kind is what remains after leading digits, one optional dash behind them, and the
  // extension. `7user.MD` gives USER without a dash, `02--SOUL` keeps a dash and fails, `-SOUL`
  // has no digits before its dash, and `123` leaves nothing.
  struct Kind {
    std::string_view name;
    std::optional<std::string_view> kind;
  } const kinds[] = {
      {"02-SOUL.md", "SOUL"},     {"soul.md", "SOUL"},           {"7user.MD", "USER"},
      {"04-Memory.md", "MEMORY"}, {"02--SOUL.md", std::nullopt}, {"02-SOUL-notes.md", std::nullopt},
      {"-SOUL.md", std::nullopt}, {"123.md", std::nullopt},      {"SOUL.txt", std::nullopt},
  };
  for (auto const& c : kinds) EXPECT_EQ(rule_kind(c.name), c.kind) << c.name;
  EXPECT_EQ(markdown_stem("a.Md"), "a");
  // A bare extension has no stem, which is what keeps `memory/topics/.md` from being a topic with
  // an empty name.
  EXPECT_EQ(markdown_stem(".md"), std::nullopt);
  // The year has no lower bound beyond its four digits, so 0000 passes.
  EXPECT_TRUE(is_daily_stem("0000-01-01"));
  EXPECT_FALSE(is_daily_stem("2024-00-10"));
  EXPECT_FALSE(is_daily_stem("2024-01-32"));
  EXPECT_FALSE(is_daily_stem("2024/01/05"));
  // An extension that is already there is kept in its own case and not doubled.
  EXPECT_EQ(with_md_extension("notes.MD"), "notes.MD");
  EXPECT_EQ(with_md_extension("notes"), "notes.md");
  // Just the one message for an outside change is turned into the memory conflict text; other
  // errors pass through unchanged.
  EXPECT_EQ(map_conflict("File changed externally"), kMemoryConflict);
  EXPECT_EQ(map_conflict("File not found"), "File not found");
}

TEST_F(MemoryFiles, a_fresh_workspace_lists_five_entries_with_keys_in_order) {
  // Listing is not read-only: the workspace starts empty, yet the three rule files exist in the
  // answer because the inventory puts them there first.
  auto listed = call("cmd_memory_inventory", {});
  ASSERT_TRUE(listed) << error_text(listed);
  auto const& entries = listed->as_array();
  ASSERT_EQ(entries.size(), 5u) << json::serialize(*listed);
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so this compares the order in which the reply
  // was built and not just the set of keys.
  for (auto const& member : entries[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"layer", "relativePath", "displayName", "bytes", "modifiedMs",
                                      "budgetBytes", "deletable", "editable", "exists"}));
  // A fixed entry is listed even when its file is absent, with size and time 0 and `exists` false,
  // so the reader can offer to create it.
  EXPECT_EQ(
      json::serialize(entries[0]),
      R"({"layer":"autoload","relativePath":"CLAUDE.md","displayName":"CLAUDE.md","bytes":0,"modifiedMs":0,)"
      R"("budgetBytes":null,"deletable":false,"editable":true,"exists":false})");
  // The byte counts are the sizes of the built-in rule texts. Editing one of those texts changes
  // its size, and the number here has to follow.
  struct Rule {
    std::string_view path;
    std::uint64_t bytes;
    std::uint64_t budget;
  } const rules[] = {{".claude/rules/02-SOUL.md", 945, 6144},
                     {".claude/rules/03-USER.md", 598, 20480},
                     {".claude/rules/04-MEMORY.md", 1523, 51200}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Index 0 is CLAUDE.md, so the three rules sit at 1 to 3 and the instruction file at 4.
    EXPECT_EQ(entries[i + 1].at("relativePath").as_string(), rules[i].path);
    EXPECT_EQ(entries[i + 1].at("bytes").to_number<std::uint64_t>(), rules[i].bytes);
    EXPECT_EQ(entries[i + 1].at("budgetBytes").to_number<std::uint64_t>(), rules[i].budget);
    EXPECT_EQ(entries[i + 1].at("exists"), json::value(true));
    EXPECT_GT(entries[i + 1].at("modifiedMs").to_number<std::uint64_t>(), 0u);
  }
  EXPECT_EQ(entries[4].at("relativePath").as_string(), "UPDATE_MEMORY.md");
  EXPECT_EQ(entries[4].at("layer").as_string(), "instruction");
  EXPECT_EQ(entries[4].at("exists"), json::value(false));
}

TEST_F(MemoryFiles, the_inventory_orders_each_folder_and_leaves_out_what_is_not_managed) {
  // Written out of date order on purpose, so the expected order cannot come from creation order.
  // notes.md is no date and must be left out.
  for (auto const* name : {"2024-01-01.md", "2024-03-01.md", "2024-02-01.md", "notes.md"})
    write(root_ / "memory" / name, "x");
  for (auto const* name : {"b.md", "a.md", "c.txt"}) write(root_ / "memory/topics" / name, "x");
  write(root_ / "memory/gardener/state.json", "{}");
  // A folder whose name ends in `.md` passes the name test and has to be dropped for its type.
  stdfs::create_directories(root_ / "memory/topics/sub.md");
  write(external() / "secret.md", "outside");
  stdfs::create_symlink(external() / "secret.md", root_ / "memory/topics/x.md");
  write(root_ / "CLAUDE.md", "# me\n");

  auto inventory = memory_inventory(workspace());
  ASSERT_TRUE(inventory) << inventory.error();
  std::vector<std::string> paths;
  for (auto const& entry : *inventory) paths.push_back(entry.relative_path);
  // Topics run upwards by name while daily logs run newest first: March, February, January. The
  // fixed entries frame the list, with CLAUDE.md first and UPDATE_MEMORY.md last, and the latter
  // appears although it does not exist.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "CLAUDE.md", ".claude/rules/02-SOUL.md", ".claude/rules/03-USER.md",
                       ".claude/rules/04-MEMORY.md", "memory/topics/a.md", "memory/topics/b.md",
                       "memory/2024-03-01.md", "memory/2024-02-01.md", "memory/2024-01-01.md",
                       "memory/gardener/state.json", "UPDATE_MEMORY.md"}));
  EXPECT_EQ((*inventory)[0].bytes, 5u);
  // Asked for by path, the link and the folder are errors, although the listing above passed over
  // them silently.
  EXPECT_EQ(error_of(stat_entry(root_, "memory/topics/x.md")),
            "memory/topics/x.md is a symlink; refusing to manage it");
  EXPECT_EQ(error_of(stat_entry(root_, "memory/topics/sub.md")),
            "memory/topics/sub.md is not a regular file");

  // The path is echoed with the separators it came with, so a caller can match the answer to its
  // request.
  auto backslashed = stat_entry(root_, "memory\\topics\\a.md");
  ASSERT_TRUE(backslashed) << backslashed.error();
  EXPECT_EQ(backslashed->relative_path, "memory\\topics\\a.md");
  EXPECT_TRUE(backslashed->exists);

  // A link in place of a fixed entry fails the whole inventory, unlike a link among the topics,
  // which is skipped.
  stdfs::create_symlink(external() / "secret.md", root_ / "UPDATE_MEMORY.md");
  EXPECT_EQ(error_of(memory_inventory(workspace())),
            "UPDATE_MEMORY.md is a symlink; refusing to manage it");
}

TEST_F(MemoryFiles, reads_answer_the_text_or_a_missing_file_and_refuse_the_rest) {
  write(root_ / "memory/topics/plan.md", "plan ✓");
  write(root_ / "memory/topics/bad.md", "bad \xFF");
  // One file at the limit and one a single byte above it, so an off-by-one in either direction
  // shows.
  write(root_ / "memory/topics/exact.md", std::string(kMemoryFileLimitBytes, 'a'));
  write(root_ / "memory/topics/over.md", std::string(kMemoryFileLimitBytes + 1, 'a'));
  auto read = call("cmd_memory_read", {{"relativePath", "memory/topics/plan.md"}});
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(read->at("content").as_string(), "plan ✓");
  // Sizes count bytes, not characters: `plan ` takes 5 and the check mark 3, which makes 8.
  EXPECT_EQ(read->at("bytes").to_number<std::uint64_t>(), std::string("plan ✓").size());
  EXPECT_EQ(read->at("exists"), json::value(true));

  // A missing file is a successful answer with `exists` false. Callers have to look at that flag,
  // since an existing empty file also has empty content.
  auto missing = call("cmd_memory_read", {{"relativePath", "memory/topics/none.md"}});
  ASSERT_TRUE(missing) << error_text(missing);
  EXPECT_EQ(json::serialize(*missing), R"({"content":"","bytes":0,"modifiedMs":0,"exists":false})");

  struct Case {
    std::string_view path;
    std::string error;
  } const cases[] = {
      {"memory/notes.md", "'memory/notes.md' is not a manageable memory file"},
      {"memory/topics/bad.md", "memory/topics/bad.md is not valid UTF-8 text"},
      {"memory/topics/over.md", "Attachment exceeds 2097152 bytes"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(error_of(memory_read(workspace(), c.path)), c.error) << c.path;
  auto exact = memory_read(workspace(), "memory/topics/exact.md");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->content.size(), kMemoryFileLimitBytes);
}

TEST_F(MemoryFiles, writes_replace_the_file_only_while_it_holds_the_expected_text) {
  auto const topic = root_ / "memory/topics/plan.md";
  write(topic, "v1");
  write(root_ / "memory/gardener/log.md", "g");
  // Rows run in order on one topic file, so the `after` of a row is the starting text of the next.
  // Moving a row changes what the later ones test.
  struct Case {
    std::string name;
    std::string path;
    std::string content;
    // Without a value the write is unconditional; with one, the whole text must match. The
    // expectation `v` against the stored `v2` is a conflict although it is a prefix.
    std::optional<std::string> expected;
    std::string error;  // empty: success
    std::string after;  // the topic's content afterwards
  } const cases[] = {
      {"matching expectation", "memory/topics/plan.md", "v2", "v1", "", "v2"},
      {"stale expectation", "memory/topics/plan.md", "v3", "v1", std::string(kMemoryConflict),
       "v2"},
      {"expectation one byte short", "memory/topics/plan.md", "v3", "v",
       std::string(kMemoryConflict), "v2"},
      {"unconditional", "memory/topics/plan.md", "v4", std::nullopt, "", "v4"},
      {"gardener", "memory/gardener/log.md", std::string(kMemoryFileLimitBytes + 1, 'x'),
       std::nullopt, "memory/gardener/log.md is read-only", "v4"},
      {"too large", "memory/topics/plan.md", std::string(kMemoryFileLimitBytes + 1, 'x'),
       std::nullopt, "Content too large", "v4"},
      {"unmanaged", "memory/notes.md", "x", std::nullopt,
       "'memory/notes.md' is not a manageable memory file", "v4"},
      {"vanished with an expectation", "memory/topics/gone.md", "x", "old",
       std::string(kMemoryConflict), "v4"},
  };
  for (auto const& c : cases) {
    auto written = memory_write(workspace(), c.path, c.content, testing::view_of(c.expected));
    // Success is folded into an empty string so that both outcomes fit one column. The gardener
    // row is too large as well as read-only, and the read-only answer shows that the layer is
    // checked before the size.
    EXPECT_EQ(written ? std::string() : written.error(), c.error) << c.name;
    EXPECT_EQ(read(topic), c.after) << c.name;
  }
  // An expectation of old text cannot hold for a file that is gone, and the refused write must not
  // bring the file back.
  EXPECT_FALSE(stdfs::exists(root_ / "memory/topics/gone.md"));
  EXPECT_EQ(test_support::entries_of(root_ / "memory/topics"), (std::set<std::string>{"plan.md"}))
      << "no temporary sibling is left";

  // Uses the limit itself, which is accepted, with the `v4` left by the table as its expectation.
  auto sized = memory_write(workspace(), "memory/topics/plan.md",
                            std::string(kMemoryFileLimitBytes, 'y'), "v4");
  ASSERT_TRUE(sized) << sized.error();
  EXPECT_EQ(sized->bytes, kMemoryFileLimitBytes);
}

TEST_F(MemoryFiles, a_write_makes_missing_folders_and_an_empty_expectation_matches_a_missing_file) {
  // `memory/topics` does not exist yet. An empty expectation treats the missing file as empty
  // text, so a first save can use the same compare-and-swap path as later ones.
  auto created = call(
      "cmd_memory_write",
      {{"relativePath", "memory/topics/new.md"}, {"content", "hello"}, {"expectedContent", ""}});
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(read(root_ / "memory/topics/new.md"), "hello");
  EXPECT_EQ(created->at("bytes").to_number<std::uint64_t>(), 5u);
  std::vector<std::string> keys;
  for (auto const& member : created->as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "modifiedMs"}));

  // The stored `hello` is a prefix of the expected text here, the reverse of the short expectation
  // tested earlier, and it is a conflict too.
  auto conflict = call("cmd_memory_write", {{"relativePath", "memory/topics/new.md"},
                                            {"content", "mine"},
                                            {"expectedContent", "hello, world"}});
  EXPECT_EQ(error_text(conflict), kMemoryConflict);
  EXPECT_EQ(read(root_ / "memory/topics/new.md"), "hello");

  // A JSON null means no expectation, which differs from the empty string: null overwrites
  // whatever is there, while an empty string would conflict with `hello`.
  auto unconditional = call("cmd_memory_write", {{"relativePath", "memory/topics/new.md"},
                                                 {"content", "third"},
                                                 {"expectedContent", nullptr}});
  ASSERT_TRUE(unconditional) << error_text(unconditional);
  EXPECT_EQ(read(root_ / "memory/topics/new.md"), "third");
}

TEST_F(MemoryFiles, creates_are_exclusive_and_start_from_their_templates) {
  // The blanks around the name are trimmed before it is used for both the file name and the
  // heading.
  auto roadmap = memory_create(workspace(), MemoryLayer::topic, " Roadmap ", clock_);
  ASSERT_TRUE(roadmap) << roadmap.error();
  EXPECT_EQ(roadmap->relative_path, "memory/topics/Roadmap.md");
  EXPECT_EQ(read(root_ / "memory/topics/Roadmap.md"),
            "# Roadmap\n\n> created: 2024-03-10 · source: manual\n\n## 状态\n\n## 事实\n\n## "
            "决策与理由\n");

  // The rows build on each other and on the Roadmap note above: `2024-01-05` clashes because the
  // row before it created that log. Built-in rules are recognised by kind, so `soul.md` is refused
  // just as `02-SOUL` is. A blank name becomes `.md` and fails classification, except for a daily
  // log, where it stands for the clock's date.
  struct Case {
    MemoryLayer layer;
    std::string name;
    std::string outcome;  // the new path, or the error
  } const cases[] = {
      {MemoryLayer::topic, "Roadmap", "memory/topics/Roadmap.md already exists"},
      {MemoryLayer::autoload, "05-style", ".claude/rules/05-style.md"},
      {MemoryLayer::autoload, "02-SOUL",
       "02-SOUL.md is a built-in memory rule and is created automatically"},
      {MemoryLayer::autoload, "soul.md",
       "soul.md is a built-in memory rule and is created automatically"},
      {MemoryLayer::autoload, "  ", "'.claude/rules/.md' is not a manageable memory file"},
      {MemoryLayer::topic, "", "'memory/topics/.md' is not a manageable memory file"},
      {MemoryLayer::daily, "", "memory/2024-03-10.md"},
      {MemoryLayer::daily, "2024-01-05.md", "memory/2024-01-05.md"},
      {MemoryLayer::daily, "2024-01-05", "memory/2024-01-05.md already exists"},
      {MemoryLayer::daily, "2024-03-11", "Cannot create a daily log dated in the future"},
      {MemoryLayer::daily, "2024-1-5", "'2024-1-5' is not a YYYY-MM-DD date"},
      {MemoryLayer::gardener, "x", "This memory layer cannot be created manually"},
      {MemoryLayer::instruction, "", "This memory layer cannot be created manually"},
  };
  for (auto const& c : cases) {
    auto created = memory_create(workspace(), c.layer, c.name, clock_);
    EXPECT_EQ(created ? created->relative_path : created.error(), c.outcome) << c.name;
  }
  // A rule made by hand starts empty and can be deleted, unlike the built-in rules.
  auto rule = stat_entry(root_, ".claude/rules/05-style.md");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_TRUE(rule->exists && rule->deletable);
  EXPECT_EQ(rule->bytes, 0u);
  EXPECT_EQ(read(root_ / "memory/2024-03-10.md"), "# 2024-03-10\n\n");
}

// Callers share one name, so a create that first looks and then writes could let two of them
// succeed. The file system has to decide the winner in a single step.
TEST_F(MemoryFiles, concurrent_creations_of_one_note_make_one_file) {
  constexpr int kCallers = 8;
  std::vector<std::string> outcomes(kCallers);
  {
    // The block ends by joining the threads, so the outcomes below are complete before they are
    // counted.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        auto created = memory_create(workspace(), MemoryLayer::topic, "Same", clock_);
        outcomes[static_cast<std::size_t>(i)] = created ? "created" : created.error();
      });
  }
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "created"), 1);
  // The losers get the same answer as a caller who comes later, not a lower-level error from the
  // race.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "memory/topics/Same.md already exists"),
            kCallers - 1);
  // The winner's file must hold its template and not the empty state of a file that was merely
  // reserved.
  EXPECT_TRUE(read(root_ / "memory/topics/Same.md").starts_with("# Same\n"));
}

TEST_F(MemoryFiles, no_rule_file_is_created_past_sixty_four) {
  // Creates the three built-in rules first, because they count towards the limit: 3 + 61 = 64.
  ASSERT_TRUE(memory_rules::ensure_memory_rule_substrate(root_));
  for (int i = 0; i < 61; ++i)
    write(root_ / ".claude/rules" / ("r" + std::to_string(i) + ".md"), "");
  EXPECT_EQ(error_of(memory_create(workspace(), MemoryLayer::autoload, "one-more", clock_)),
            ".claude/rules already holds 64 files — the runtime only loads that many");
  EXPECT_FALSE(stdfs::exists(root_ / ".claude/rules/one-more.md"));
  // Going back to 63 files lets the same request through, so the refusal depended on the count and
  // not on the name.
  stdfs::remove(root_ / ".claude/rules/r0.md");
  EXPECT_TRUE(memory_create(workspace(), MemoryLayer::autoload, "one-more", clock_));
}

TEST_F(MemoryFiles, the_create_command_reads_its_layer_and_dates_by_today) {
  auto created = call("cmd_memory_create", {{"layer", "topic"}, {"name", "Roadmap"}});
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(created->at("relativePath").as_string(), "memory/topics/Roadmap.md");
  EXPECT_EQ(created->at("displayName").as_string(), "Roadmap");
  auto const lines = test_support::read_lines(root_ / "memory/topics/Roadmap.md");
  // The template has nine lines: the heading, the created line and three section headings, with a
  // blank line between neighbours.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "# Roadmap");
  // Today by the system clock; a run across midnight may see either date.
  std::string const today = today_stamp(runtime::system_clock());
  EXPECT_TRUE(lines[2].starts_with("> created: ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" · source: manual")) << lines[2];
  // `> created: ` is 11 characters long, so the date takes the ten characters from index 11. Dates
  // written year first sort as text in calendar order, which makes the string comparison valid.
  EXPECT_LE(lines[2].substr(11, 10), today);

  // The layer is parsed while the arguments are read, so an unknown one is answered with the list
  // of accepted spellings.
  auto unknown = call("cmd_memory_create", {{"layer", "notes"}, {"name", "x"}});
  EXPECT_NE(error_text(unknown).find("unknown variant `notes`, expected one of `autoload`, "
                                     "`topic`, `daily`, `gardener`, `instruction`"),
            std::string::npos)
      << error_text(unknown);
  // A null name is accepted like an empty one and stands for today.
  auto today_log = call("cmd_memory_create", {{"layer", "daily"}, {"name", nullptr}});
  ASSERT_TRUE(today_log) << error_text(today_log);
  EXPECT_EQ(today_log->at("layer").as_string(), "daily");
}

TEST_F(MemoryFiles, renames_keep_to_their_folder_and_never_replace) {
  write(root_ / "memory/topics/a.md", "a");
  write(root_ / "memory/topics/taken.md", "taken");
  write(root_ / "memory/2024-01-05.md", "d");
  struct Case {
    std::string path;
    std::string new_name;
    std::string outcome;  // the new path, or the error
  } const cases[] = {
      {"memory/topics/a.md", "a.md", "memory/topics/a.md"},
      {"memory/topics/a.md", "taken", "memory/topics/taken.md already exists"},
      {"memory/topics/a.md", " b ", "memory/topics/b.md"},
      {"memory/topics/a.md", "c", "memory/topics/a.md not found"},
      {"CLAUDE.md", "x", "CLAUDE.md cannot be renamed"},
      {"memory/2024-01-05.md", "x", "memory/2024-01-05.md cannot be renamed"},
      {".claude/rules/02-SOUL.md", "x", ".claude/rules/02-SOUL.md cannot be renamed"},
      {"memory/topics/b.md", "a/b", "'memory/topics/a/b.md' is not a manageable memory file"},
  };
  for (auto const& c : cases) {
    auto renamed = memory_rename(workspace(), c.path, c.new_name);
    EXPECT_EQ(renamed ? renamed->relative_path : renamed.error(), c.outcome)
        << c.path << " -> " << c.new_name;
  }
  EXPECT_EQ(read(root_ / "memory/topics/b.md"), "a");
  // Shows that the refused rename left the file already using that name untouched.
  EXPECT_EQ(read(root_ / "memory/topics/taken.md"), "taken");

  auto command =
      call("cmd_memory_rename", {{"relativePath", "memory/topics/b.md"}, {"newName", "soul"}});
  ASSERT_TRUE(command) << error_text(command);
  EXPECT_EQ(command->at("relativePath").as_string(), "memory/topics/soul.md");
}

TEST_F(MemoryFiles, deletes_remove_links_only_and_refuse_built_in_files) {
  write(external() / "target.md", "kept");
  stdfs::create_directories(root_ / "memory/topics");
  // The target lies outside the workspace, so deleting through the link instead of removing it
  // would destroy a file that is not part of the memory.
  stdfs::create_symlink(external() / "target.md", root_ / "memory/topics/link.md");
  write(root_ / "memory/gardener/log.md", "g");
  struct Case {
    std::string path;
    std::string error;  // empty: success
  } const cases[] = {
      {"memory/topics/link.md", ""},
      {"memory/topics/missing.md", ""},
      {"memory/2024-01-05.md", ""},
      {"CLAUDE.md", "CLAUDE.md is a built-in memory file and cannot be deleted"},
      {"memory/gardener/log.md",
       "memory/gardener/log.md is a built-in memory file and cannot be deleted"},
      {".claude/rules/04-MEMORY.md",
       ".claude/rules/04-MEMORY.md is a built-in memory file and cannot be deleted"},
  };
  for (auto const& c : cases) {
    auto deleted = delete_memory_file(workspace(), c.path);
    EXPECT_EQ(deleted ? std::string() : deleted.error(), c.error) << c.path;
  }
  // symlink_status asks about the link itself. A plain exists would follow it, and would also
  // report false for a link left dangling.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "memory/topics/link.md")));
  EXPECT_EQ(read(external() / "target.md"), "kept");
  EXPECT_EQ(read(root_ / "memory/gardener/log.md"), "g");

  // The name classifies as a topic, so the refusal comes from the type of the entry, and the
  // folder is kept.
  stdfs::create_directories(root_ / "memory/topics/dir.md");
  EXPECT_EQ(error_of(delete_memory_file(workspace(), "memory/topics/dir.md")),
            "memory/topics/dir.md is not a regular file");
  auto command = call("cmd_memory_delete", {{"relativePath", "memory/topics/missing.md"}});
  ASSERT_TRUE(command) << error_text(command);
  EXPECT_TRUE(command->is_null());
}

TEST_F(MemoryFiles, a_linked_memory_folder_carries_nothing_outside) {
  // Has the same layout as a real memory folder, so the paths used below would resolve to existing
  // files if the link were followed.
  auto const outside = external() / "elsewhere";
  write(outside / "topics/kept.md", "outside");
  write(outside / "2024-01-05.md", "outside log");
  stdfs::create_symlink(outside, root_ / "memory");
  std::string const through = "memory is a symlink; refusing to write through it";

  struct Case {
    std::string name;
    std::string error;
  };
  // The calls run while the table is being built, and the loop below just compares the collected
  // errors. The checks on the outside folder further down therefore cover these operations
  // together.
  std::vector<Case> const cases = {
      {"write", error_of(memory_write(workspace(), "memory/topics/kept.md", "mine", std::nullopt))},
      {"write new",
       error_of(memory_write(workspace(), "memory/topics/new.md", "mine", std::nullopt))},
      {"create topic", error_of(memory_create(workspace(), MemoryLayer::topic, "Plan", clock_))},
      {"create daily", error_of(memory_create(workspace(), MemoryLayer::daily, "", clock_))},
      {"rename", error_of(memory_rename(workspace(), "memory/topics/kept.md", "moved"))},
      {"delete", error_of(delete_memory_file(workspace(), "memory/topics/kept.md"))},
      {"delete log", error_of(delete_memory_file(workspace(), "memory/2024-01-05.md"))},
      {"report", error_of(stat_entry(root_, "memory/topics/kept.md"))},
      {"read", error_of(memory_read(workspace(), "memory/2024-01-05.md"))},
  };
  for (auto const& c : cases) {
    // Operations that change something name the linked folder they would go through. Reads and
    // reports name the requested file instead, even though the link is its parent folder.
    std::string const expected =
        c.name == "report" ? "memory/topics/kept.md is a symlink; refusing to manage it"
        : c.name == "read" ? "memory/2024-01-05.md is a symlink; refusing to manage it"
                           : through;
    EXPECT_EQ(c.error, expected) << c.name;
  }
  // The listing still succeeds, with the five fixed entries. A linked memory folder is treated as
  // having nothing to list.
  auto inventory = memory_inventory(workspace());
  ASSERT_TRUE(inventory) << inventory.error();
  EXPECT_EQ(inventory->size(), 5u) << "nothing is listed through the link";
  // Comparing the full set of names catches stray temporary files as well as new notes.
  EXPECT_EQ(test_support::entries_of(outside / "topics"), (std::set<std::string>{"kept.md"}));
  EXPECT_EQ(test_support::entries_of(outside), (std::set<std::string>{"2024-01-05.md", "topics"}));
  EXPECT_EQ(read(outside / "topics/kept.md"), "outside");

  // A deeper link names the first linked folder.
  stdfs::remove(root_ / "memory");
  // A real `memory` folder takes the place of the link, so the first linked component is now one
  // level deeper.
  stdfs::create_directories(root_ / "memory");
  stdfs::create_symlink(outside / "topics", root_ / "memory/topics");
  // The message cuts the path as it was given, so the backslash between the two folder names is
  // kept.
  EXPECT_EQ(error_of(memory_write(workspace(), "memory\\topics\\kept.md", "mine", std::nullopt)),
            "memory\\topics is a symlink; refusing to write through it");
  EXPECT_EQ(read(outside / "topics/kept.md"), "outside");
}

TEST_F(MemoryFiles, a_linked_claude_folder_fails_the_inventory_and_gains_no_rule_files) {
  auto const outside = external() / "claude";
  stdfs::create_directories(outside);
  stdfs::create_symlink(outside, root_ / ".claude");
  // Here the inventory fails as a whole, while a linked `memory` folder merely lists less: the
  // rule files have to be created under `.claude`, and that would write through the link.
  EXPECT_EQ(error_of(memory_inventory(workspace())),
            ".claude is a symlink; refusing to write through it");
  EXPECT_EQ(error_of(memory_create(workspace(), MemoryLayer::autoload, "style", clock_)),
            ".claude is a symlink; refusing to write through it");
  // The refusal has to come before the first rule file is written, so even an empty file or folder
  // left behind fails this.
  EXPECT_TRUE(stdfs::is_empty(outside));
}

// Under the program's own HOME, which the Trash service reads once per process.
TEST(MemoryFilesTrash, a_deleted_topic_lands_in_the_trash_with_its_restore_record) {
  // Resolves links in the home path, so that the path later looked for in the restore record is
  // built from the real location.
  auto const home = stdfs::canonical(std::getenv("HOME"));
  // An empty XDG_DATA_HOME counts as unset, and the data folder then falls back to `.local/share`
  // in the home.
  char const* data_home = std::getenv("XDG_DATA_HOME");
  auto const trash = (data_home != nullptr && *data_home != '\0' ? stdfs::path(data_home)
                                                                 : home / ".local" / "share") /
                     "Trash";
  auto const root = home / "memory-trash-ws";
  // The Trash outlasts a single test, and a second file of the same name would be stored under
  // another one. The counter separates repeats within a process, and the pid separates processes.
  static int run = 0;
  std::string const name = "gone-" + std::to_string(++run) + "-" + std::to_string(::getpid());
  stdfs::create_directories(root / "memory/topics");
  test_support::write_file(root / "memory/topics" / (name + ".md"), "topic text");
  test_support::write_file(root / "UPDATE_MEMORY.md", "instructions");

  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  auto const commands = memory_commands();
  auto deleted =
      harness.call(commands, "cmd_memory_delete",
                   json::value(json::object{{"workspacePath", root.string()},
                                            {"relativePath", "memory/topics/" + name + ".md"}}));
  ASSERT_TRUE(deleted) << error_text(deleted);
  EXPECT_FALSE(stdfs::exists(root / "memory/topics" / (name + ".md")));
  // A trashed file is kept in two parts: the content under `files`, and a record of the same name
  // plus `.trashinfo` under `info`.
  EXPECT_EQ(test_support::read_file(trash / "files" / (name + ".md")), "topic text");
  std::string const record = test_support::read_file(trash / "info" / (name + ".md.trashinfo"));
  // Trash records percent-encode the path, so this plain search relies on a home path without
  // characters that need escaping. The generated name has none.
  EXPECT_NE(record.find("Path=" + (root / "memory/topics" / (name + ".md")).string()),
            std::string::npos)
      << record;

  // The instruction file can be deleted as well, here through the function instead of the command.
  ASSERT_TRUE(delete_memory_file(root.string(), "UPDATE_MEMORY.md"));
  EXPECT_FALSE(stdfs::exists(root / "UPDATE_MEMORY.md"));
}

}  // namespace
}  // namespace quillop::workspace_files::memory_files
