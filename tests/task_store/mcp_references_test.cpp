/*
 * Checks the removal of one server id from the server lists of the stored tasks. The returned
 * number counts changed tasks, not removed entries; a changed task gets the current time as its
 * update time, and the others stay as they were. Memory and file must agree after success, and
 * both keep their old state when the rewrite fails. Each test writes a tasks file first, opens the
 * store over it and then calls the removal through the harness.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "task_store/store_support.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {
namespace {

using task_center::Task;
using testing::make_task;
using testing::StoreHarness;
using Servers = std::optional<std::vector<std::string>>;

Task task_with_servers(std::string id, Servers servers, std::int64_t created_at) {
  Task task = make_task(std::move(id), created_at);
  task.mcp_enabled_servers = std::move(servers);
  return task;
}

TEST(McpReferenceRemoval, drops_the_server_from_every_list_and_counts_each_task_once) {
  StoreHarness harness;
  // "a" stands twice in this list, but the task adds one to the count: with "mcp-only" that makes
  // 2, not 3.
  Task const repeated =
      task_with_servers("mcp-repeated", std::vector<std::string>{"a", "b", "a"}, 1'000);
  Task const only = task_with_servers("mcp-only", std::vector<std::string>{"a"}, 2'000);
  Task const other = task_with_servers("mcp-other", std::vector<std::string>{"c"}, 3'000);
  Task const none = task_with_servers("mcp-none", std::nullopt, 4'000);
  harness.write_tasks({repeated, only, other, none});
  harness.open();
  // Sets the time of the removal apart from the time of opening, so a stale stamp would be
  // noticed.
  harness.clock().advance(std::chrono::seconds(30));

  auto removed = harness.run(harness.store().remove_mcp_server_references("a"));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 2u);

  Task repeated_after = repeated;
  repeated_after.mcp_enabled_servers = std::vector<std::string>{"b"};
  repeated_after.updated_at = harness.now();
  Task only_after = only;
  // An emptied list stays: it means "no server", unlike an absent override.
  only_after.mcp_enabled_servers = std::vector<std::string>{};
  only_after.updated_at = harness.now();
  std::vector<Task> const expected = {repeated_after, only_after, other, none};
  // Whole tasks are compared, so a change to another field fails too, first in memory and then in
  // the file.
  for (auto const& task : expected) EXPECT_EQ(harness.get(task.id), task);
  EXPECT_EQ(harness.read_tasks(), expected);
  // Looks at the raw text, where an empty list that was written out can be told from a key that
  // was dropped.
  EXPECT_NE(harness.read_tasks_file().find(R"("mcpEnabledServers":[])"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(harness.temporary_path()));
  EXPECT_TRUE(harness.neighbours().events().empty());
}

// No trimming, case folding, prefix match or Unicode normalisation. The last row holds an e
// followed by a combining accent, which looks like the id but has other bytes and so stays.
TEST(McpReferenceRemoval, compares_ids_byte_for_byte) {
  struct Case {
    std::string name;
    std::string server_id;
    std::vector<std::string> servers;
    std::vector<std::string> left;
  };
  std::vector<Case> const cases = {
      {"blanks around the id match only the same blanks", " a ", {" a ", "a", "a "}, {"a", "a "}},
      {"case differs", "A", {"a", "A", "aA"}, {"a", "aA"}},
      {"a prefix is not the id", "git", {"github", "git-lab"}, {"github", "git-lab"}},
      {"non-ASCII ids", "é", {"é", "e\xcc\x81"}, {"e\xcc\x81"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    harness.write_tasks({task_with_servers("mcp-exact", c.servers, 1'000)});
    harness.open();

    auto removed = harness.run(harness.store().remove_mcp_server_references(c.server_id));
    ASSERT_TRUE(removed.has_value()) << removed.error();
    // The expected count follows from the row: lists that stay equal, as with "git" against
    // "github", give 0, otherwise the single task gives 1.
    EXPECT_EQ(*removed, c.left == c.servers ? 0u : 1u);
    EXPECT_EQ(harness.get("mcp-exact")->mcp_enabled_servers, Servers(c.left));
    EXPECT_EQ(harness.read_tasks().at(0).mcp_enabled_servers, Servers(c.left));
  }
}

// Marks that hide a task from ordinary lists do not exempt it from the removal. The deleted task
// also gets a new update time and stays deleted, and the managed one ends with an empty list.
TEST(McpReferenceRemoval, cleans_deleted_and_system_managed_tasks_like_any_other) {
  StoreHarness harness;
  Task deleted = task_with_servers("mcp-deleted", std::vector<std::string>{"gone", "kept"}, 1'000);
  deleted.status = task_center::TaskStatus::deleted;
  deleted.deleted = true;
  deleted.deleted_at = 1'500;
  Task managed = task_with_servers("mcp-managed", std::vector<std::string>{"gone"}, 2'000);
  managed.managed_kind = "memory_gardener";
  harness.write_tasks({deleted, managed});
  harness.open();
  harness.clock().advance(std::chrono::seconds(1));

  auto removed = harness.run(harness.store().remove_mcp_server_references("gone"));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 2u);
  auto const deleted_after = harness.get("mcp-deleted");
  ASSERT_TRUE(deleted_after.has_value());
  EXPECT_EQ(deleted_after->mcp_enabled_servers, Servers(std::vector<std::string>{"kept"}));
  EXPECT_TRUE(deleted_after->deleted);
  EXPECT_EQ(deleted_after->updated_at, harness.now());
  EXPECT_EQ(harness.get("mcp-managed")->mcp_enabled_servers, Servers(std::vector<std::string>{}));
}

TEST(McpReferenceRemoval, an_id_no_task_lists_writes_nothing) {
  StoreHarness harness;
  harness.write_tasks({task_with_servers("mcp-untouched", std::vector<std::string>{"a"}, 1'000),
                       task_with_servers("mcp-absent", std::nullopt, 2'000)});
  harness.open();
  std::string const before = harness.read_tasks_file();
  // Any rewrite would now fail: success proves that none was attempted.
  std::filesystem::create_directories(harness.temporary_path() / "blocker");

  auto removed = harness.run(harness.store().remove_mcp_server_references("z"));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(harness.read_tasks_file(), before);
  EXPECT_EQ(harness.get("mcp-untouched")->updated_at, 1'000);
}

TEST(McpReferenceRemoval, failures_leave_memory_and_file_as_they_were) {
  struct Case {
    std::string name;
    bool read_only;  // else the rewrite fails
    std::string error_prefix;
  };
  std::vector<Case> const cases = {
      {"read-only store", true, "Task store is read-only because startup validation failed: "},
      {"rewrite fails", false, "Failed to open tasks tmp: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task const stored = task_with_servers("mcp-failing", std::vector<std::string>{"a", "b"}, 1'000);
    // A damaged line after a good one: loading keeps nothing and refuses every change.
    harness.write_tasks_file(testing::tasks_text({stored}) + (c.read_only ? "{broken\n" : ""));
    // Read before the store opens, so opening a damaged file must leave it untouched as well.
    std::string const before = harness.read_tasks_file();
    harness.open();
    // A folder at the temporary path cannot be opened as a file for writing, which makes the
    // rewrite fail.
    if (!c.read_only) std::filesystem::create_directories(harness.temporary_path() / "blocker");

    auto removed = harness.run(harness.store().remove_mcp_server_references("a"));
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().starts_with(c.error_prefix)) << removed.error();
    EXPECT_EQ(harness.read_tasks_file(), before);
    // The read-only store loaded nothing, so there is no task in memory to compare.
    if (!c.read_only) {
      EXPECT_EQ(harness.get("mcp-failing"), stored);
    }
    // A failed removal must still release the store's write lock, or later changes would wait on
    // it.
    EXPECT_FALSE(harness.store().lock()->is_write_locked());
  }
}

}  // namespace
}  // namespace quillop::task_store
