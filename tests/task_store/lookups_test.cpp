/*
 * Checks how tasks are found by id and by filter, and in what order they come back. One fixture
 * writes eight tasks that differ in update time, deletion, managed kind, workspace, status and
 * tags, then opens the store over them; the tests read it through get, get_ordinary and list. The
 * plain get ignores the deleted and managed marks, get_ordinary refuses system-managed tasks, and
 * list hides both groups unless asked. The final test uses its own harness with a damaged file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_support.hpp"

namespace quillop::task_store {
namespace {

using task_center::StatusFilter;
using task_center::Task;
using task_center::TaskListFilter;
using task_center::TaskStatus;
using testing::make_task;
using testing::StoreHarness;

constexpr std::string_view kManagedRefusal =
    "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces";

// Creation time is fixed at 10 and the update time varies, so the expected list order can be read
// off the second argument.
Task with(std::string id, std::int64_t updated, std::function<void(Task&)> edit = {}) {
  auto task = make_task(std::move(id), 10, updated);
  if (edit) edit(task);
  return task;
}

// The shape stays list even with no statuses, which is how the table tells an empty list, matching
// nothing, from a filter without a status.
StatusFilter statuses(std::vector<TaskStatus> list) {
  return StatusFilter{.shape = StatusFilter::Shape::list, .statuses = std::move(list)};
}

// A filter with the fields `edit` sets.
TaskListFilter filter_of(std::function<void(TaskListFilter&)> const& edit) {
  TaskListFilter filter;
  // A table row may give {} as its edit; calling an empty std::function would throw.
  if (edit) edit(filter);
  return filter;
}

// Keeps the order of the tasks, so comparing ids checks the sorting as well.
std::vector<std::string> ids_of(std::vector<Task> const& tasks) {
  std::vector<std::string> out;
  for (auto const& task : tasks) out.push_back(task.id);
  return out;
}

// A store over a fixture of tasks with distinct update times, so that list order is fixed.
class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks around a kind do not stop a task from counting as managed: " memory_molt\t" does.
    // Another case or another name does: "Memory_Molt" and "reports" stay ordinary tasks.
    harness.write_tasks({
        with("plain", 500),
        with("deleted", 400, [](Task& t) { t.deleted = true; }),
        with("molt", 600, [](Task& t) { t.managed_kind = " memory_molt\t"; }),
        with("deleted-molt", 650,
             [](Task& t) {
               t.managed_kind = "memory_gardener";
               t.deleted = true;
             }),
        with("upper-kind", 300, [](Task& t) { t.managed_kind = "Memory_Molt"; }),
        with("other-kind", 200, [](Task& t) { t.managed_kind = "reports"; }),
        with("blocked", 700,
             [](Task& t) {
               t.status = TaskStatus::blocked;
               // Differs in case alone from the "ws-1" that finds the plain task, so a filter that
               // ignored case would let this one through.
               t.workspace_id = "WS-1";
               t.tags = {"Urgent", " urgent"};
             }),
        with("tagged", 100,
             [](Task& t) {
               t.tags = {"night", "ÉTÉ"};
               t.workspace_id = "ws-2";
             }),
    });
    // Loading happens here, so the file has to be complete before.
    harness.open();
  }

  std::vector<std::string> list(TaskListFilter filter) {
    return ids_of(harness.run(harness.store().list(filter)));
  }

  StoreHarness harness;
};

// Ids match exactly: "PLAIN" does not find "plain".
TEST_F(Lookups, get_returns_every_task_including_deleted_and_managed_ones) {
  for (auto id : {"plain", "deleted", "molt", "deleted-molt"}) {
    SCOPED_TRACE(id);
    auto task = harness.get(id);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->id, id);
  }
  EXPECT_TRUE(harness.get("deleted")->deleted);
  EXPECT_FALSE(harness.get("absent").has_value());
  EXPECT_FALSE(harness.get("PLAIN").has_value());
}

// Deletion is no ground for refusal here; the managed kind is, even for a task that is also
// deleted. A missing id yields JSON text with a code, while the managed refusal is a bare
// sentence.
TEST_F(Lookups, get_ordinary_refuses_missing_and_system_managed_tasks) {
  struct Case {
    std::string id;
    std::optional<std::string> error;
  };
  std::vector<Case> const cases = {
      {"plain", std::nullopt},
      {"deleted", std::nullopt},
      {"upper-kind", std::nullopt},
      {"other-kind", std::nullopt},
      {"molt", std::string(kManagedRefusal)},
      {"deleted-molt", std::string(kManagedRefusal)},
      {"absent", R"({"code":"not_found","message":"task not found: absent"})"},
      {"", R"({"code":"not_found","message":"task not found: "})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    auto task = harness.run(harness.store().get_ordinary(c.id));
    if (c.error) {
      EXPECT_EQ(test_support::error_of(task), *c.error);
    } else {
      ASSERT_TRUE(task.has_value()) << task.error();
      EXPECT_EQ(task->id, c.id);
    }
  }
}

TEST_F(Lookups, list_filters_and_orders_newest_first) {
  struct Case {
    std::string name;
    std::function<void(TaskListFilter&)> filter;
    std::vector<std::string> ids;
  };
  // Newest update first: blocked 700, deleted-molt 650, molt 600, plain 500, deleted 400,
  // upper-kind 300, other-kind 200, tagged 100. Tags compare without case but with blanks kept, so
  // "URGENT" finds "Urgent" while "night " finds nothing. Kinds and workspaces compare exactly.
  std::vector<Case> const cases = {
      {"empty filter", {}, {"blocked", "plain", "upper-kind", "other-kind", "tagged"}},
      {"deleted too",
       [](TaskListFilter& f) { f.include_deleted = true; },
       {"blocked", "plain", "deleted", "upper-kind", "other-kind", "tagged"}},
      {"managed too",
       [](TaskListFilter& f) { f.include_managed = true; },
       {"blocked", "molt", "plain", "upper-kind", "other-kind", "tagged"}},
      {"everything",
       [](TaskListFilter& f) {
         f.include_deleted = true;
         f.include_managed = true;
       },
       {"blocked", "deleted-molt", "molt", "plain", "deleted", "upper-kind", "other-kind",
        "tagged"}},
      {"false is not given",
       [](TaskListFilter& f) {
         // An explicit false must give the same list as a field that was not set.
         f.include_deleted = false;
         f.include_managed = false;
       },
       {"blocked", "plain", "upper-kind", "other-kind", "tagged"}},
      {"workspace exact",
       [](TaskListFilter& f) { f.workspace_id = "ws-1"; },
       {"plain", "upper-kind", "other-kind"}},
      {"workspace other case", [](TaskListFilter& f) { f.workspace_id = "ws-1 "; }, {}},
      {"one status",
       [](TaskListFilter& f) {
         f.status =
             StatusFilter{.shape = StatusFilter::Shape::one, .statuses = {TaskStatus::blocked}};
       },
       {"blocked"}},
      {"status list",
       [](TaskListFilter& f) {
         // The order of the statuses asked for has no effect: blocked still leads by its update
         // time.
         f.status = statuses({TaskStatus::todo, TaskStatus::blocked});
       },
       {"blocked", "plain", "upper-kind", "other-kind", "tagged"}},
      {"empty status list", [](TaskListFilter& f) { f.status = statuses({}); }, {}},
      {"tag in other case", [](TaskListFilter& f) { f.tag = "URGENT"; }, {"blocked"}},
      {"tag with a blank does not match a trimmed one",
       [](TaskListFilter& f) { f.tag = "night "; },
       {}},
      {"tag with a leading blank matches only that tag",
       [](TaskListFilter& f) { f.tag = " Urgent"; },
       {"blocked"}},
      {"tag with full case mapping", [](TaskListFilter& f) { f.tag = "été"; }, {"tagged"}},
      {"one managed kind, exactly as stored",
       [](TaskListFilter& f) {
         f.include_managed = true;
         f.managed_kind = "reports";
       },
       {"other-kind"}},
      {"a managed kind keeps its case",
       [](TaskListFilter& f) {
         f.include_managed = true;
         f.managed_kind = "Memory_Molt";
       },
       {"upper-kind"}},
      {"a managed kind keeps its blanks",
       [](TaskListFilter& f) {
         f.include_managed = true;
         // The stored kind is " memory_molt\t". The managed check looks past its blanks, but this
         // filter compares the raw text and so finds nothing.
         f.managed_kind = "memory_molt";
       },
       {}},
      {"a managed kind still leaves the deleted out",
       [](TaskListFilter& f) { f.managed_kind = "memory_gardener"; f.include_managed = true; },
       {}},
      {"filters combine",
       [](TaskListFilter& f) {
         f.workspace_id = "ws-2";
         f.tag = "night";
       },
       {"tagged"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(filter_of(c.filter)), c.ids);
  }
}

TEST_F(Lookups, copies_are_independent_of_the_store) {
  auto task = harness.get("plain");
  task->name = "changed";
  task->tags.push_back("x");
  auto listed = harness.run(harness.store().list({}));
  // The front entry is "blocked", the newest, which is why its status is read again below.
  listed.front().status = TaskStatus::archived;
  EXPECT_EQ(harness.get("plain")->name, "Task plain");
  EXPECT_TRUE(harness.get("plain")->tags.empty());
  EXPECT_EQ(harness.get("blocked")->status, TaskStatus::blocked);
}

// One broken line after a good one makes the whole store read-only and empty, so even "a" is gone.
// get_ordinary then reports not found, not the read-only reason.
TEST(LookupsReadOnly, a_read_only_store_finds_nothing) {
  StoreHarness harness;
  harness.write_tasks_file(testing::task_line(make_task("a")) + "\n{broken\n");
  auto& store = harness.open();
  EXPECT_FALSE(harness.get("a").has_value());
  EXPECT_TRUE(harness
                  .run(store.list(filter_of([](TaskListFilter& f) {
                    f.include_deleted = true;
                    f.include_managed = true;
                  })))
                  .empty());
  EXPECT_EQ(test_support::error_of(harness.run(store.get_ordinary("a"))),
            task_center::TaskOpError::not_found("a").to_text());
}

}  // namespace
}  // namespace quillop::task_store
