// The rule substrate and the UPDATE_MEMORY.md stub: exact initial bytes, files made only when
// missing (legacy names count), the refusals of linked or misplaced folders and files, which
// write nothing outside, concurrent callers that create each file once, and the two commands'
// answers.
#include "workspace_files/memory_rules.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "workspace_files/memory_rule_commands.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

namespace quillop::workspace_files::memory_rules {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;

// Each test gets a fresh workspace folder under the scratch home. Only the folder itself exists at
// the start, without .claude or .claude/rules, so a test that wants either in place beforehand has
// to arrange it.
class MemoryRules : public testing::ScratchHome {
 protected:
  MemoryRules() { stdfs::create_directories(root_); }

  stdfs::path rules() const { return root_ / ".claude" / "rules"; }

  // Member initialisers run before the constructor body, so the path is set by the time the body
  // creates the folder, even though it is declared further down.
  stdfs::path const root_ = home() / "ws";
};

// Pins the embedded texts by size, so an accidental edit to a constant fails here even though the
// other tests compare files against those same constants.
TEST_F(MemoryRules, the_initial_contents_have_their_fixed_sizes_and_line_counts) {
  struct Case {
    std::string_view content;
    // Counted in UTF-8 bytes, not characters: the three characters 流程； in the stub take nine
    // bytes.
    std::size_t bytes;
    long lines;
  } const cases[] = {{kSoulRule, 945, 16},
                     {kUserRule, 598, 27},
                     {kMemoryRule, 1523, 37},
                     {kUpdateMemoryStub, 228, 6}};
  for (auto const& c : cases) {
    EXPECT_EQ(c.content.size(), c.bytes);
    EXPECT_EQ(std::count(c.content.begin(), c.content.end(), '\n'), c.lines) << c.bytes;
    // With a final newline required, the newline count equals the line count: 16 newlines mean 16
    // complete lines with no unterminated tail.
    EXPECT_TRUE(c.content.ends_with("\n")) << c.bytes;
  }
  EXPECT_TRUE(kMemoryRule.starts_with(
      "---\nsummary: \"Curated long-term memory\"\nread_when:\n  - Main session only\n---\n"));
  EXPECT_TRUE(kUpdateMemoryStub.find("  quillop-memory-update 流程；") != std::string_view::npos);
}

TEST_F(MemoryRules, a_fresh_workspace_gets_the_three_files_once_and_keeps_them_unchanged) {
  auto first = ensure_memory_rule_substrate(root_);
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
  // when it holds an error.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->soul.filename, "02-SOUL.md");
  EXPECT_EQ(first->user.relative_path, ".claude/rules/03-USER.md");
  EXPECT_EQ(first->memory.filename, "04-MEMORY.md");
  EXPECT_TRUE(first->soul.created && first->user.created && first->memory.created);
  EXPECT_EQ(read(rules() / "02-SOUL.md"), kSoulRule);
  EXPECT_EQ(read(rules() / "03-USER.md"), kUserRule);
  EXPECT_EQ(read(rules() / "04-MEMORY.md"), kMemoryRule);

  // One file gets other text and one is emptied, while 02-SOUL.md stays as created. The second
  // call must report created as false for all three, so presence decides and content does not.
  write(rules() / "03-USER.md", "my own notes\n");
  write(rules() / "04-MEMORY.md", "");
  auto second = ensure_memory_rule_substrate(root_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->soul.created || second->user.created || second->memory.created);
  EXPECT_EQ(read(rules() / "03-USER.md"), "my own notes\n");
  EXPECT_EQ(read(rules() / "04-MEMORY.md"), "") << "an emptied file counts as present";
}

TEST_F(MemoryRules, a_legacy_name_stands_for_its_rule) {
  write(rules() / "SOUL.md", "old soul");
  auto ensured = ensure_memory_rule_substrate(root_);
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->soul.filename, "SOUL.md");
  EXPECT_EQ(ensured->soul.relative_path, ".claude/rules/SOUL.md");
  EXPECT_FALSE(ensured->soul.created);
  // A second soul file beside the legacy one would leave two versions of the same rule. The other
  // two rules have no legacy file here and are still created, so the choice is made per file.
  EXPECT_FALSE(stdfs::exists(rules() / "02-SOUL.md"));
  EXPECT_TRUE(ensured->user.created && ensured->memory.created);
}

// Each case breaks one place on the path and checks the exact error, what was left unwritten, what
// was already written, and that the link target stayed empty.
TEST_F(MemoryRules, misplaced_entries_are_refused_and_nothing_is_written_through_a_link) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::vector<std::string> absent;   // relative to the rules folder
    std::vector<std::string> present;  // made before the failure, and kept
  };
  // Link targets live outside the workspace. The arrange lambdas capture this by reference, so it
  // has to outlive the case list.
  auto const outside = external() / "elsewhere";
  std::vector<Case> const cases = {
      {"soul folder",
       [&] {
         stdfs::create_directories(rules() / "02-SOUL.md");
         // A usable legacy file does not rescue the call: a folder under the numbered name is
         // still an error, and it stops the call before the user and memory files.
         write(rules() / "SOUL.md", "legacy");
       },
       "02-SOUL.md is a directory",
       {"03-USER.md", "04-MEMORY.md"},
       {}},
      {"dangling user link",
       [&] {
         stdfs::create_directories(rules());
         // The target does not exist, so a check that follows links would take the name for free.
         // The expected files also show the order: soul is written and kept, user fails, memory is
         // never reached.
         stdfs::create_symlink(outside / "user.md", rules() / "03-USER.md");
       },
       "03-USER.md is a symlink; refusing to use it",
       {"04-MEMORY.md"},
       {"02-SOUL.md"}},
      {"linked .claude",
       [&] {
         // The target must be a real folder, so that a write through the link would succeed and
         // leave something for the emptiness check to find.
         stdfs::create_directories(outside);
         stdfs::create_symlink(outside, root_ / ".claude");
       },
       ".claude is a symlink; refusing to write through it",
       {},
       {}},
      {"linked rules",
       [&] {
         stdfs::create_directories(outside);
         stdfs::create_directories(root_ / ".claude");
         stdfs::create_symlink(outside, rules());
       },
       ".claude/rules is a symlink; refusing to write through it",
       {},
       {}},
      {"plain .claude",
       [&] { write(root_ / ".claude", "x"); },
       ".claude exists but is not a directory",
       {},
       {}},
  };
  for (auto const& c : cases) {
    // remove_all deletes a symlink itself and does not follow it, so the outside folder needs its
    // own removal to keep one case from affecting the next.
    stdfs::remove_all(root_);
    stdfs::remove_all(outside);
    stdfs::create_directories(root_);
    c.arrange();
    auto ensured = ensure_memory_rule_substrate(root_);
    EXPECT_EQ(testing::error_of(ensured), c.error) << c.name;
    for (auto const& name : c.absent)
      EXPECT_FALSE(stdfs::exists(rules() / name)) << c.name << ": " << name;
    for (auto const& name : c.present)
      EXPECT_TRUE(stdfs::is_regular_file(rules() / name)) << c.name << ": " << name;
    // Only the linked-folder cases create this folder, and is_empty throws on a missing path.
    if (stdfs::exists(outside)) {
      EXPECT_TRUE(stdfs::is_empty(outside)) << c.name << ": wrote outside";
    }
  }
}

TEST_F(MemoryRules, twenty_concurrent_callers_create_each_file_once) {
  constexpr int kCallers = 20;
  std::atomic<int> created[3] = {0, 0, 0};
  std::atomic<int> failures{0};
  // Holds the threads until all have arrived, so the calls overlap, including the creation of the
  // missing folders. The count must match the number of threads, or they would wait forever.
  std::barrier start(kCallers);
  {
    // The jthreads join when this block ends, so the counters and files below are read only after
    // every caller has finished.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        auto ensured = ensure_memory_rule_substrate(root_);
        if (!ensured) {
          ++failures;
          return;
        }
        // A bool adds 0 or 1, so twenty results with one creator sum to 1. A total of 2 would mean
        // two callers both claimed the file.
        created[0] += ensured->soul.created;
        created[1] += ensured->user.created;
        created[2] += ensured->memory.created;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (auto const& count : created) EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(read(rules() / "02-SOUL.md"), kSoulRule);
  EXPECT_EQ(read(rules() / "03-USER.md"), kUserRule);
  EXPECT_EQ(read(rules() / "04-MEMORY.md"), kMemoryRule);
}

TEST_F(MemoryRules, update_memory_is_written_once_from_the_stub_and_then_read_as_stored) {
  auto first = ensure_update_memory_file_for_workspace(root_.string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->content, kUpdateMemoryStub);
  EXPECT_EQ(read(root_ / "UPDATE_MEMORY.md"), kUpdateMemoryStub);
  EXPECT_TRUE(stdfs::is_regular_file(rules() / "04-MEMORY.md")) << "the substrate comes first";

  // The byte order mark and the trailing blank line are there to catch trimming or normalising:
  // the content must come back byte for byte.
  std::string const own = "\xEF\xBB\xBF---\ndescription: mine\n---\n\n";
  write(root_ / "UPDATE_MEMORY.md", own);
  auto again = ensure_update_memory_file_for_workspace(root_.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->content, own);
}

TEST_F(MemoryRules, an_unusable_update_memory_file_is_refused_and_left_alone) {
  auto const path = root_ / "UPDATE_MEMORY.md";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // Only the start is compared, which leaves the detail after "read failed: " free to vary.
    std::string error_prefix;
  } const cases[] = {
      {"not UTF-8", [&] { write(path, "bad \xFF byte"); }, "read failed: "},
      {"folder", [&] { stdfs::create_directories(path); }, "UPDATE_MEMORY.md is a directory"},
      {"link", [&] { stdfs::create_symlink(external() / "missing.md", path); },
       "UPDATE_MEMORY.md is a symlink; refusing to read it"},
  };
  for (auto const& c : cases) {
    stdfs::remove_all(path);
    c.arrange();
    auto ensured = ensure_update_memory_file_at(path);
    EXPECT_TRUE(testing::error_of(ensured).starts_with(c.error_prefix))
        << c.name << ": " << testing::error_of(ensured);
  }
  EXPECT_FALSE(stdfs::exists(external() / "missing.md"));
  // The last case leaves a symlink here, and writing without removing it would go through the link
  // into the external folder.
  stdfs::remove_all(path);
  write(path, "bad \xFF byte");
  (void)ensure_update_memory_file_at(path);
  // A refused file keeps its invalid bytes; it is not replaced by the stub.
  EXPECT_EQ(read(path), "bad \xFF byte");
  EXPECT_EQ(testing::error_of(ensure_update_memory_file_for_workspace((root_ / "none").string())),
            "Workspace path is not a directory or does not exist: " + (root_ / "none").string());
}

TEST_F(MemoryRules, the_commands_answer_their_records_with_keys_in_order) {
  // Declared before the harness that uses it, so it is destroyed after it.
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  auto const commands = memory_rule_commands();
  auto substrate = harness.call(commands, "cmd_ensure_memory_rule_substrate",
                                json::value(json::object{{"workspacePath", root_.string()}}));
  ASSERT_TRUE(substrate) << test_support::error_text(substrate);
  // Comparing the serialized text checks key order as well as values, because a Boost.JSON object
  // keeps insertion order.
  EXPECT_EQ(
      json::serialize(*substrate),
      R"({"soul":{"filename":"02-SOUL.md","relativePath":".claude/rules/02-SOUL.md","created":true},)"
      R"("user":{"filename":"03-USER.md","relativePath":".claude/rules/03-USER.md","created":true},)"
      R"("memory":{"filename":"04-MEMORY.md","relativePath":".claude/rules/04-MEMORY.md","created":true}})");
  auto update = harness.call(commands, "cmd_ensure_update_memory_file",
                             json::value(json::object{{"workspacePath", root_.string()}}));
  ASSERT_TRUE(update) << test_support::error_text(update);
  ASSERT_TRUE(update->is_object());
  EXPECT_EQ(update->as_object().begin()->key(), "content");
  EXPECT_EQ(update->at("content").as_string(), kUpdateMemoryStub);
  // The rule files already exist from the previous command, so this flag speaks for
  // UPDATE_MEMORY.md alone.
  EXPECT_EQ(update->at("created"), json::value(true));

  auto refused =
      harness.call(commands, "cmd_ensure_memory_rule_substrate",
                   json::value(json::object{{"workspacePath", (root_ / "none").string()}}));
  EXPECT_EQ(test_support::error_text(refused),
            "Workspace path is not a directory or does not exist: " + (root_ / "none").string());
  auto missing =
      harness.call(commands, "cmd_ensure_update_memory_file", json::value(json::object{}));
  EXPECT_NE(test_support::error_text(missing).find("missing required key workspacePath"),
            std::string::npos);
}

}  // namespace
}  // namespace quillop::workspace_files::memory_rules
