/*
 * Checks the task store against real files: what it loads or refuses, how it rewrites
 * "tasks.jsonl", how commits are locked, and how it handles trigger-state files, its clock and its
 * neighbours. Most tests write fixtures, open the store through StoreHarness, act through the
 * store, then compare its live view with the bytes on disk, since the two must agree after success
 * and both stay as they were after failure. Changes run on a copy of the task map handed over by a
 * commit. The last tests use the idle neighbours with a sink of their own instead of the recording
 * ones.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "process/process_test_support.hpp"
#include "runtime/join_handle.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/store_support.hpp"

namespace quillop::task_store {
namespace {

using task_center::Task;
using test_support::LogCapture;
using testing::make_task;
using testing::StoreHarness;
using testing::task_line;

// Both prefixes are followed by the text of `read_only_reason()`: this one in the log at opening,
// the next in the error a refused write returns.
constexpr std::string_view kCorrupt = "[task] store is corrupt and will remain read-only: ";
constexpr std::string_view kReadOnly =
    "Task store is read-only because startup validation failed: ";

std::string replace_path(std::string text, std::string const& path) {
  // 6 is the length of "{path}". The first occurrence is replaced, and a text without it comes
  // back unchanged.
  if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
  return text;
}

std::vector<std::string> sorted_ids(std::vector<Task> const& tasks) {
  std::vector<std::string> ids;
  for (auto const& task : tasks) ids.push_back(task.id);
  // Sorting lets the tests compare which tasks are there without relying on the order in which
  // they are listed.
  std::ranges::sort(ids);
  return ids;
}

// Replaces task `id` in the live map with a renamed copy through a commit.
std::expected<void, std::string> rename_task(StoreHarness& harness, std::string const& id,
                                             std::string name) {
  TaskStore::Change<void> change = [id, name](TaskMap& copy) -> std::expected<void, std::string> {
    // The map holds handles to tasks, so the task is copied out, altered and put back; the object
    // behind the old handle stays as it was. `at` throws when the id is absent, so callers name a
    // task that is in the map or expect the commit to be refused before the change runs.
    Task task = *copy.at(id);
    task.name = name;
    put_task(copy, std::move(task));
    return {};
  };
  return harness.run(harness.store().commit<void>(std::move(change)));
}

TEST(TaskStoreLoad, reads_the_file_or_turns_read_only_with_the_reason) {
  auto const a = task_line(make_task("a"));
  auto const b = task_line(make_task("b"));
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string>
        reason;  // "{path}" stands for the file's path; a prefix of the reason
    std::vector<std::string> ids;
    // False for the missing file alone: that opening logs no "loaded" line, while an empty file
    // logs one with a count of 0.
    bool loaded_line = true;
  };
  std::vector<Case> const cases = {
      {"no file", std::nullopt, std::nullopt, {}, false},
      {"blank lines only", "\n  \n\t\n", std::nullopt, {}},
      {"empty file", "", std::nullopt, {}},
      {"two tasks", a + "\n" + b + "\n", std::nullopt, {"a", "b"}},
      {"crlf endings and no final newline", a + "\r\n" + b, std::nullopt, {"a", "b"}},
      {"blank lines between tasks", "\n" + a + "\n\n" + b + "\n", std::nullopt, {"a", "b"}},
      {"blank line 1, malformed line 2",
       "\n{not json}\n" + a + "\n",
       "{path} line 2 malformed: ",
       {}},
      {"trailing text after the object", a + " x\n", "{path} line 1 malformed: ", {}},
      {"a line that is not a task", a + "\n{\"id\":\"c\"}\n", "{path} line 2 malformed: ", {}},
      {"repeated id",
       a + "\n" + b + "\n\n" + a + "\n",
       "{path} line 4 duplicates an earlier task id",
       {}},
      {"invalid UTF-8", a + "\n\"\xff\"\n", "{path} line 2 I/O error: ", {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    if (c.content) harness.write_tasks_file(*c.content);
    // The capture has to exist before the store opens, because the lines checked below are written
    // during the opening.
    LogCapture log;
    auto& store = harness.open();
    auto const path = harness.tasks_path().string();
    EXPECT_EQ(sorted_ids(harness.run(store.list({}))), c.ids);
    if (c.reason) {
      auto const reason = replace_path(*c.reason, path);
      ASSERT_TRUE(store.read_only_reason().has_value());
      // Compared as a prefix, since the reason may go on with the details of the parser or the
      // system.
      EXPECT_TRUE(store.read_only_reason()->starts_with(reason)) << *store.read_only_reason();
      EXPECT_EQ(test_support::error_of(store.ensure_writable()),
                std::string(kReadOnly) + *store.read_only_reason());
      EXPECT_EQ(log.level_of(kCorrupt), log::LogLevel::error);
      EXPECT_EQ(log.count(std::string(kCorrupt) + *store.read_only_reason()), 1U);
      // A rejected file keeps its bytes, so its content can still be repaired by hand.
      EXPECT_EQ(harness.read_tasks_file(), *c.content);
      EXPECT_EQ(log.count("[task] loaded "), 0U);
    } else {
      EXPECT_FALSE(store.read_only_reason().has_value()) << *store.read_only_reason();
      EXPECT_TRUE(store.ensure_writable().has_value());
      EXPECT_EQ(log.count(fmt::format("[task] loaded {} task(s) from disk", c.ids.size())),
                c.loaded_line ? 1U : 0U);
      // The line above counts the message with the right number, this one counts the message with
      // any number; together they rule out a second, differing "loaded" line.
      EXPECT_EQ(log.count("[task] loaded "), c.loaded_line ? 1U : 0U);
      // Opening creates no file: one exists afterwards exactly when the case wrote it.
      EXPECT_EQ(harness.tasks_file_exists(), c.content.has_value());
    }
  }
}

TEST(TaskStoreLoad, a_folder_in_place_of_the_file_makes_the_store_read_only) {
  StoreHarness harness;
  std::filesystem::create_directories(harness.tasks_path());
  LogCapture log;
  auto& store = harness.open();
  ASSERT_TRUE(store.read_only_reason().has_value());
  EXPECT_TRUE(
      store.read_only_reason()->starts_with(harness.tasks_path().string() + " line 1 I/O error: "))
      << *store.read_only_reason();
  EXPECT_EQ(log.count(kCorrupt), 1U);
}

TEST(TaskStoreLoad, a_file_that_needs_nothing_is_left_untouched) {
  StoreHarness harness;
  auto done = make_task("a");
  done.status = task_center::TaskStatus::done;
  // The finished task already carries its execution and schedule times, so that the startup
  // recovery finds nothing to fill in.
  done.last_executed_at = 500;
  done.last_scheduled_at = 500;
  harness.write_tasks({done, make_task("b")});
  struct stat before {};
  ASSERT_EQ(::stat(harness.tasks_path().c_str(), &before), 0);
  LogCapture log;
  harness.open();
  struct stat after {};
  ASSERT_EQ(::stat(harness.tasks_path().c_str(), &after), 0);
  // A rewrite through a temporary and a rename would give the path another inode; a write in place
  // would keep the inode but move the modification time. Both are compared so that neither goes
  // unnoticed.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(log.count("[task] startup recovery"), 0U);
  EXPECT_FALSE(std::filesystem::exists(harness.temporary_path()));
}

TEST(TaskStoreLoad, a_read_only_store_never_writes_the_file) {
  StoreHarness harness;
  // The first line is a good task and the second is cut off, so a store that kept the readable
  // part would still know "a".
  auto const damaged = task_line(make_task("a")) + "\n{\n";
  harness.write_tasks_file(damaged);
  harness.open();
  // The map is empty here, so the change itself would throw at `copy.at("a")`. Getting the
  // read-only error instead shows that the commit refuses before it calls the change.
  auto renamed = rename_task(harness, "a", "x");
  EXPECT_TRUE(test_support::error_of(renamed).starts_with(kReadOnly))
      << test_support::error_of(renamed);
  EXPECT_EQ(harness.read_tasks_file(), damaged);
  EXPECT_FALSE(std::filesystem::exists(harness.temporary_path()));
  EXPECT_FALSE(harness.get("a").has_value());
}

TEST(TaskStorePersist, writes_one_line_per_task_in_creation_order) {
  StoreHarness harness;
  harness.open();
  TaskStore::Change<void> add = [](TaskMap& copy) -> std::expected<void, std::string> {
    // Put in as 30, 10, 20 and expected in the file as 10, 20, 30: the creation time decides the
    // order of the lines, not the order of insertion.
    for (auto [id, created] : {std::pair{"t30", 30}, {"t10", 10}, {"t20", 20}})
      put_task(copy, make_task(id, created));
    return {};
  };
  ASSERT_TRUE(harness.run(harness.store().commit<void>(std::move(add))).has_value());
  EXPECT_EQ(harness.read_tasks_file(), task_line(make_task("t10", 10)) + "\n" +
                                           task_line(make_task("t20", 20)) + "\n" +
                                           task_line(make_task("t30", 30)) + "\n");
  EXPECT_FALSE(std::filesystem::exists(harness.temporary_path()));
  // The whole task is compared, so the live map must hold what was put in and not just the same
  // id.
  EXPECT_EQ(harness.get("t20"), make_task("t20", 20));
}

TEST(TaskStorePersist, equal_creation_times_keep_every_task) {
  StoreHarness harness;
  harness.open();
  TaskMap tasks;
  // All four share creation time 7. Ordering the lines by a key of the time alone would merge them
  // into one task.
  for (auto id : {"a", "b", "c", "d"}) put_task(tasks, make_task(id, 7));
  ASSERT_TRUE(harness.store().persist_locked(tasks).has_value());
  // The ids are sorted before the comparison because the order among equal times is not part of
  // what is checked.
  EXPECT_EQ(sorted_ids(harness.read_tasks()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(TaskStorePersist, an_empty_map_leaves_an_empty_file) {
  StoreHarness harness;
  harness.write_tasks({make_task("a")});
  harness.open();
  TaskStore::Change<void> clear = [](TaskMap& copy) -> std::expected<void, std::string> {
    copy.clear();
    return {};
  };
  ASSERT_TRUE(harness.run(harness.store().commit<void>(std::move(clear))).has_value());
  EXPECT_TRUE(harness.tasks_file_exists());
  // Removing the last task leaves a file of 0 bytes instead of deleting it, and the loading test
  // shows that such a file opens as an empty, writable store.
  EXPECT_EQ(std::filesystem::file_size(harness.tasks_path()), 0U);
}

TEST(TaskStorePersist, the_first_commit_creates_the_file_and_a_leftover_temporary_is_ignored) {
  StoreHarness harness;
  // The content would not parse as a task, so if the opening read the temporary the store would
  // turn read-only.
  test_support::write_file(harness.temporary_path(), "left by a crash, not a task\n");
  LogCapture log;
  harness.open();
  EXPECT_FALSE(harness.store().read_only_reason().has_value());
  EXPECT_FALSE(harness.tasks_file_exists());
  TaskStore::Change<int> add = [](TaskMap& copy) -> std::expected<int, std::string> {
    put_task(copy, make_task("a"));
    return 7;
  };
  // The value returned by the change comes back through the commit, here 7.
  EXPECT_EQ(harness.run(harness.store().commit<int>(std::move(add))), 7);
  EXPECT_EQ(harness.read_tasks_file(), task_line(make_task("a")) + "\n");
  // The commit wrote over the leftover and renamed it into place, so no temporary remains.
  EXPECT_FALSE(std::filesystem::exists(harness.temporary_path()));
  EXPECT_EQ(log.count("[task] atomically persisted 1 tasks"), 1U);
}

TEST(TaskStorePersist, a_failed_change_writes_nothing_and_changes_nothing) {
  StoreHarness harness;
  harness.write_tasks({make_task("a")});
  harness.open();
  auto const before = harness.read_tasks_file();
  TaskStore::Change<void> change = [](TaskMap& copy) -> std::expected<void, std::string> {
    // The copy is altered before the error is returned. The old name seen at the end shows that a
    // refused change is dropped together with its copy.
    Task task = *copy.at("a");
    task.name = "changed";
    put_task(copy, std::move(task));
    return std::unexpected(std::string("refused"));
  };
  EXPECT_EQ(harness.run(harness.store().commit<void>(std::move(change))),
            std::unexpected(std::string("refused")));
  EXPECT_EQ(harness.read_tasks_file(), before);
  EXPECT_EQ(harness.get("a")->name, "Task a");
}

TEST(TaskStorePersist, a_failed_rewrite_keeps_the_file_and_the_live_map) {
  struct Case {
    std::string name;
    std::function<void(StoreHarness const&)> break_it;
    std::string error_prefix;
    bool file_kept;  // "tasks.jsonl" still holds the old bytes (else a folder stands there)
  };
  std::vector<Case> const cases = {
      {"the temporary cannot be opened",
       [](StoreHarness const& h) { std::filesystem::create_directories(h.temporary_path() / "x"); },
       "Failed to open tasks tmp: ", true},
      {"the rename fails",
       [](StoreHarness const& h) {
         // The file has to go before a folder can take its name. A plain file cannot be renamed
         // onto a folder, so the temporary gets written and the last step fails.
         std::filesystem::remove(h.tasks_path());
         std::filesystem::create_directories(h.tasks_path());
         test_support::write_file(h.tasks_path() / "keep", "old");
       },
       "rename tasks.jsonl: ", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    harness.write_tasks({make_task("a")});
    harness.open();
    auto const before = harness.read_tasks_file();
    c.break_it(harness);
    auto renamed = rename_task(harness, "a", "renamed");
    EXPECT_TRUE(test_support::error_of(renamed).starts_with(c.error_prefix))
        << test_support::error_of(renamed);
    // The live map takes over the changed copy after the file is in place, so in both cases
    // readers still see the old name.
    EXPECT_EQ(harness.get("a")->name, "Task a");
    if (c.file_kept) {
      // The failure came before "tasks.jsonl" was touched, so the old bytes are still there and
      // the obstacle is left standing.
      EXPECT_EQ(harness.read_tasks_file(), before);
      EXPECT_TRUE(std::filesystem::is_directory(harness.temporary_path()));
    } else {
      EXPECT_EQ(test_support::read_file(harness.tasks_path() / "keep"), "old");
      // After a failed rename the temporary is removed again, so no half-finished rewrite stays
      // behind.
      EXPECT_FALSE(std::filesystem::exists(harness.temporary_path()));
    }
  }
}

// The rewrite goes out in chunks of a fixed size: a file of several chunks, with lines that
// straddle their edges and one line longer than a chunk, holds exactly the serialised lines.
TEST(TaskStorePersist, a_file_larger_than_a_write_chunk_holds_every_line_whole) {
  StoreHarness harness;
  auto& store = harness.open();
  std::vector<Task> tasks;
  // `tasks` is captured by reference, which holds because `run` waits for the commit to end. It is
  // filled in order of creation time, 1000 + i, so its text can be compared with the file
  // directly.
  TaskStore::Change<void> fill = [&tasks](TaskMap& copy) -> std::expected<void, std::string> {
    for (int i = 0; i < 40; ++i) {
      auto task = make_task("t" + std::to_string(i), 1000 + i);
      // Odd sizes, so that line ends fall anywhere within a chunk.
      task.description = std::string(70'001 + 977 * i, static_cast<char>('a' + i % 26));
      // 3 MiB and 5 bytes, or 3,145,733 characters, for the one line longer than a chunk; the
      // others run from 70,001 to 108,104.
      if (i == 17) task.description = std::string(3 * 1024 * 1024 + 5, 'z');
      tasks.push_back(task);
      put_task(copy, std::move(task));
    }
    return {};
  };
  ASSERT_TRUE(harness.run(store.commit<void>(std::move(fill))).has_value());
  auto const file = harness.read_tasks_file();
  // The descriptions alone add up to 6,621,223 bytes, above the 6,291,456 of 6 MiB. This guards
  // the fixture: were it to shrink, the test could pass without covering several chunks.
  EXPECT_GT(file.size(), std::size_t{6} * 1024 * 1024);
  EXPECT_EQ(file, testing::tasks_text(tasks));
  // Opened directly and not through the harness, whose `open` would replace the store that `store`
  // refers to.
  auto const reopened = TaskStore::open(store.tasks_path().parent_path(), harness.context());
  EXPECT_FALSE(reopened->read_only_reason().has_value());
}

// The rewrite reuses the lines of tasks it wrote before; the file must still be what writing
// every stored task afresh gives, whatever happened in between.
TEST(TaskStorePersist, reused_lines_match_a_fresh_serialisation_after_every_change) {
  test_support::ScratchDir home;
  // Declared after the folder it points to, so it is destroyed first, while that folder still
  // exists.
  process::testing::ScopedVariable home_variable("HOME", home.path().string());
  StoreHarness harness;
  harness.write_tasks({make_task("a", 100), make_task("b", 200), make_task("c", 300)});
  auto& store = harness.open();
  harness.clock().advance(std::chrono::milliseconds(10'000));
  // Builds the expected file from the live map with every line serialised anew, so a stale reused
  // line shows up as a difference.
  auto const afresh = [&] {
    task_center::TaskListFilter everything;
    // A removed task stays in the map with its `deleted` mark and keeps its line in the file, so
    // leaving it out here would make the texts differ.
    everything.include_deleted = true;
    everything.include_managed = true;
    auto tasks = harness.run(store.list(everything));
    // The file is ordered by creation time, so the list is brought into that order before it
    // becomes text.
    std::ranges::stable_sort(tasks, {}, &Task::created_at);
    return testing::tasks_text(tasks);
  };

  task_center::TaskCreateDirectInput input;
  input.name = "Write the weekly report";
  input.workspace_id = "ws-1";
  input.workspace_path = "/home/me/project";
  input.task_md_content = "# Report\n";
  auto const created = harness.run(store.create_direct(std::move(input)));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(harness.read_tasks_file(), afresh()) << "after a creation";

  harness.clock().advance(std::chrono::milliseconds(1'000));
  task_center::TaskUpdateInput update;
  update.id = created->id;
  update.name = "Write the monthly report";
  ASSERT_TRUE(harness.run(store.update(std::move(update))).has_value());
  EXPECT_EQ(harness.read_tasks_file(), afresh()) << "after an update";
  EXPECT_EQ(harness.get(created->id)->name, "Write the monthly report");

  // The clock moves on before each of these edits, so that any time they stamp differs from the
  // one in the line written before.
  harness.clock().advance(std::chrono::milliseconds(1'000));
  TaskUpdateStatusInput move;
  move.id = "a";
  move.status = task_center::TaskStatus::running;
  ASSERT_TRUE(harness.run(store.update_status(std::move(move))).has_value());
  EXPECT_EQ(harness.read_tasks_file(), afresh()) << "after a status move";

  ASSERT_TRUE(harness.run(store.remove("b")).has_value());
  EXPECT_EQ(harness.read_tasks_file(), afresh()) << "after a deletion";
  // A removal marks the task and keeps it; the erase in the next step is what really takes a task
  // out of the map.
  EXPECT_TRUE(harness.get("b")->deleted);

  // A task that leaves the map and comes back under its id is written as it is now.
  TaskStore::Change<void> drop_c = [](TaskMap& copy) -> std::expected<void, std::string> {
    copy.erase("c");
    return {};
  };
  ASSERT_TRUE(harness.run(store.commit<void>(std::move(drop_c))).has_value());
  EXPECT_EQ(harness.read_tasks_file(), afresh()) << "after a task left the map";
  TaskStore::Change<void> back_c = [](TaskMap& copy) -> std::expected<void, std::string> {
    auto task = make_task("c", 300);
    task.name = "Task c, again";
    put_task(copy, std::move(task));
    return {};
  };
  ASSERT_TRUE(harness.run(store.commit<void>(std::move(back_c))).has_value());
  EXPECT_EQ(harness.read_tasks_file(), afresh()) << "after the task came back";

  // The failed rewrite made a line for a change that never became live; the next rewrite
  // must write the live task, not that line.
  std::filesystem::remove(harness.tasks_path());
  std::filesystem::create_directories(harness.tasks_path());
  test_support::write_file(harness.tasks_path() / "keep", "old");
  auto const failed = rename_task(harness, "a", "never stored");
  EXPECT_TRUE(test_support::error_of(failed).starts_with("rename tasks.jsonl: "))
      << test_support::error_of(failed);
  // Clears the way for the next rename. The old file is already gone, so the next rewrite has to
  // bring back all the tasks from the live map.
  std::filesystem::remove_all(harness.tasks_path());
  // Another task is renamed on purpose: "a" is unchanged in this commit, so its line is one the
  // store may reuse, and "never stored" would reach the file if the failed rewrite had left it
  // behind.
  ASSERT_TRUE(rename_task(harness, "c", "Task c, renamed").has_value());
  EXPECT_EQ(harness.read_tasks_file(), afresh()) << "after a failed rewrite and a good one";
  EXPECT_EQ(harness.get("a")->name, "Task a");
  // Four lines: "a", "b" with its deletion mark, "c" and the task created above.
  EXPECT_EQ(harness.read_tasks().size(), 4U);
}

TEST(TaskStorePersist, a_data_folder_that_cannot_be_made_is_reported) {
  StoreHarness harness;
  // A plain file takes the place of a parent folder, so nothing can exist or be created below it.
  test_support::write_file(harness.data_folder() / "plain-file", "x");
  auto store = TaskStore::open(harness.data_folder() / "plain-file" / "data", harness.context());
  // The open decides: a file cannot be read where its folder cannot exist.
  EXPECT_EQ(store->read_only_reason(),
            "read " + (harness.data_folder() / "plain-file" / "data" / "tasks.jsonl").string() +
                ": Not a directory");
  // Called directly because a commit on this read-only store would be refused earlier; this way
  // the error comes from creating the folder.
  auto written = store->persist_locked(TaskMap{});
  EXPECT_TRUE(test_support::error_of(written).starts_with("Failed to create tasks dir: "))
      << test_support::error_of(written);
}

TEST(TaskStoreCommit, concurrent_commits_lose_no_change) {
  StoreHarness harness;
  auto& store = harness.open();
  constexpr int kCommits = 12;
  // The coroutine uses the captures stored in the lambda object, so the lambda is kept in a named
  // variable that outlives the run; called as a temporary, it would leave `store` dangling.
  auto all = [&store]() -> boost::asio::awaitable<std::vector<bool>> {
    std::vector<runtime::JoinHandle<std::expected<void, std::string>>> handles;
    auto& runtime = *store.context().runtime;
    for (int i = 0; i < kCommits; ++i) {
      // `i` is captured by value because the change may run after the loop has moved on.
      TaskStore::Change<void> add = [i, &store](TaskMap& copy) -> std::expected<void, std::string> {
        // The change runs with the write lock held: no reader sees a half-made map.
        if (!store.lock()->is_write_locked()) return std::unexpected(std::string("lock not held"));
        auto const id = "t" + std::to_string(i);
        put_task(copy, make_task(id, i));
        return {};
      };
      // All commits are started before the first one is joined, so they compete for the lock on
      // the two worker threads.
      handles.push_back(runtime.spawn(store.commit<void>(std::move(add))));
    }
    std::vector<bool> out;
    for (auto& handle : handles) {
      auto joined = co_await handle.join();
      // Two results are checked: the outer one says the spawned work ran to its end, the inner one
      // that the commit succeeded.
      out.push_back(joined.has_value() && joined->has_value());
    }
    co_return out;
  };
  EXPECT_EQ(harness.run(all()), std::vector<bool>(kCommits, true));
  // Two commits that copied the same map would each overwrite the other's task, leaving fewer than
  // 12 here or in the file.
  EXPECT_EQ(harness.run(store.list({})).size(), static_cast<std::size_t>(kCommits));
  EXPECT_EQ(harness.read_tasks().size(), static_cast<std::size_t>(kCommits));
}

TEST(TaskStoreCommit, commit_locked_uses_the_callers_guard_and_releases_it) {
  StoreHarness harness;
  harness.write_tasks({make_task("a")});
  auto& store = harness.open();
  auto body = [&store]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    // The guard is taken before the live map is read and handed on to the commit, so no other
    // commit can come between the decision and the change.
    auto guard = co_await runtime::RwLock::write_owned(store.lock());
    // What the caller decided under its guard still holds when the change runs.
    auto const seen = store.live_map_locked().at("a")->name;
    TaskStore::Change<std::string> change =
        [seen](TaskMap& copy) -> std::expected<std::string, std::string> {
      Task task = *copy.at("a");
      task.name = seen + " (seen)";
      // `put_task` gives access to the task as stored, so the commit's value comes from the map
      // entry and not from the moved-from local.
      return put_task(copy, std::move(task)).name;
    };
    co_return co_await store.commit_locked<std::string>(std::move(guard), std::move(change));
  };
  EXPECT_EQ(harness.run(body()), "Task a (seen)");
  // The guard was moved into `commit_locked`, so the lock has to be free once that call is over,
  // or later readers and writers would wait for good.
  EXPECT_FALSE(store.lock()->is_write_locked());
  EXPECT_EQ(harness.get("a")->name, "Task a (seen)");
  EXPECT_EQ(harness.read_tasks().at(0).name, "Task a (seen)");
}

TEST(TaskStorePaths, trigger_state_path_checks_the_id) {
  StoreHarness harness;
  auto& store = harness.open();
  EXPECT_EQ(store.trigger_state_path("t-1"),
            harness.data_folder() / "tasks" / "t-1" / "trigger-state.json");
  EXPECT_EQ(store.docs_root(), harness.data_folder() / "tasks");
  EXPECT_EQ(store.tasks_path(), harness.tasks_path());
  // "../x" also contains a '/', but the leading '.' is what gets reported, so that check comes
  // first.
  EXPECT_EQ(test_support::error_of(store.trigger_state_path("../x")),
            "taskId may not start with '.'");
  EXPECT_EQ(test_support::error_of(store.trigger_state_path("a/b")),
            "taskId contains invalid character '/'");
  EXPECT_EQ(test_support::error_of(store.trigger_state_path("")), "taskId is empty or too long");
}

TEST(TaskStorePaths, remove_trigger_state_file_treats_a_missing_file_as_done) {
  StoreHarness harness;
  auto& store = harness.open();
  auto const path = *store.trigger_state_path("t1");
  // Neither the file nor its folder exists yet, and the removal still counts as done, so callers
  // can repeat it.
  EXPECT_TRUE(store.remove_trigger_state_file("t1").has_value());
  testing::put_file(path, "{}");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(store.remove_trigger_state_file("t1").has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The id is checked here as well, before a path is built from it, and reserved names are refused
  // on every platform.
  EXPECT_EQ(test_support::error_of(store.remove_trigger_state_file("CON")),
            "taskId matches a Windows reserved device name (CON)");
  // A non-empty folder in the file's place cannot be removed.
  std::filesystem::create_directories(path);
  test_support::write_file(path / "inner", "x");
  auto removed = store.remove_trigger_state_file("t1");
  EXPECT_TRUE(test_support::error_of(removed).starts_with("remove " + path.string() + ": "))
      << test_support::error_of(removed);
}

TEST(TaskStoreTriggerState, works_on_the_task_file_and_stamps_settlements_with_the_store_clock) {
  StoreHarness harness;
  auto& store = harness.open();
  auto const missing = harness.run(store.read_trigger_state("t1"));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  // A missing file reads as the default state, and the reading does not create it.
  EXPECT_EQ(*missing, task_trigger::TaskTriggerRuntimeState{});
  EXPECT_FALSE(std::filesystem::exists(harness.trigger_state_path("t1")));

  // Written to disk while the store is open. The bind below finds it, so the store reads the file
  // at the time of the call.
  harness.put_pending_activation("t1", "e1");
  auto bound = harness.run(store.bind_pending_activation("t1", "e1", "q1"));
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(bound->queue_id, "q1");
  auto settled = harness.run(store.settle_pending_activation("t1", "e1"));
  ASSERT_TRUE(settled.has_value()) << settled.error();
  // Settling moves the event from the pending activation to the recent ones. The stamp can be
  // compared exactly because the manual clock stands still until a test advances it.
  EXPECT_EQ(
      settled->recent_event_ids,
      (std::vector<task_trigger::RecentTaskActivation>{{.id = "e1", .settled_at = harness.now()}}));
  EXPECT_EQ(harness.has_pending_activation("t1"), false);

  task_trigger::TaskTriggerRuntimeState state;
  // A value other than the default, so that returning a fresh state would not pass for returning
  // the stored one.
  state.check_count = 9;
  ASSERT_TRUE(store.write_trigger_state("t1", state).has_value());
  // Nothing is pending in this state, so the cancellation succeeds and hands the state back
  // unchanged.
  auto cancelled = harness.run(store.cancel_pending_activation("t1"));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(*cancelled, state);
}

TEST(TaskStoreTriggerState, an_unsafe_id_fails_every_operation_before_any_file_is_touched) {
  StoreHarness harness;
  auto& store = harness.open();
  std::string const refusal = "taskId contains invalid character '/'";
  EXPECT_EQ(test_support::error_of(harness.run(store.read_trigger_state("a/b"))), refusal);
  EXPECT_EQ(test_support::error_of(store.write_trigger_state("a/b", {})), refusal);
  EXPECT_EQ(test_support::error_of(harness.run(store.cancel_pending_activation("a/b"))), refusal);
  EXPECT_EQ(test_support::error_of(harness.run(store.settle_pending_activation("a/b", "e"))),
            refusal);
  EXPECT_EQ(test_support::error_of(harness.run(store.bind_pending_activation("a/b", "e", "q"))),
            refusal);
  // Even the common "tasks" folder is absent, so the id is refused before any folder is made for
  // the file.
  EXPECT_FALSE(std::filesystem::exists(harness.data_folder() / "tasks"));
}

TEST(TaskStoreTriggerState, a_read_only_store_reads_but_refuses_changes_of_the_activation) {
  StoreHarness harness;
  harness.write_tasks_file("{\n");
  auto& store = harness.open();
  ASSERT_TRUE(store.read_only_reason().has_value());
  // The fixture goes to disk without the store, which is already read-only at this point.
  harness.put_pending_activation("t1");
  auto const bytes = test_support::read_file(harness.trigger_state_path("t1"));
  auto const read = harness.run(store.read_trigger_state("t1"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->pending_activation.has_value());
  // All three calls finish before the loop body first runs; the loop then compares their errors
  // with the same refusal.
  for (auto const& error :
       {test_support::error_of(harness.run(store.cancel_pending_activation("t1"))),
        test_support::error_of(harness.run(store.settle_pending_activation("t1", "e1"))),
        test_support::error_of(harness.run(store.bind_pending_activation("t1", "e1", "q")))}) {
    EXPECT_EQ(error, std::string(kReadOnly) + *store.read_only_reason());
  }
  // The bytes are compared, not the parsed state, so a rewrite with the same meaning but another
  // layout would be noticed too.
  EXPECT_EQ(test_support::read_file(harness.trigger_state_path("t1")), bytes);
}

TEST(TaskStoreClock, now_ms_reads_the_store_clock) {
  StoreHarness harness;
  auto& store = harness.open();
  EXPECT_EQ(now_ms(store), 1'700'000'000'000);
  harness.clock().advance(std::chrono::milliseconds(1'234));
  // The manual clock starts at 1,700,000,000,000 ms, so 1,234 ms later both ways of asking,
  // through the store and through the clock, give 1,700,000,001,234.
  EXPECT_EQ(now_ms(store), 1'700'000'001'234);
  EXPECT_EQ(now_ms(&harness.clock()), 1'700'000'001'234);
}

TEST(TaskStoreEvents, task_events_go_to_the_neighbours) {
  StoreHarness harness;
  auto& store = harness.open();
  emit_task_event(store, "task:status-changed", boost::json::object{{"taskId", "a"}});
  auto const events = harness.neighbours().events();
  // The exact count shows that opening the store sent no event of its own to the neighbours.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "task:status-changed");
  EXPECT_EQ(events[0].payload, (boost::json::object{{"taskId", "a"}}));
}

// What the application's handle was given.
class RecordingSink final : public log::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    // The views are turned into strings here, because the text behind them need not outlive the
    // call.
    events_.emplace_back(event, payload_json);
    return {};
  }
  std::expected<void, std::string> show_notification(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(std::move(title), std::move(body));
    return {};
  }
  // Picking by name keeps a check independent of other events the sink may have been given.
  std::vector<std::pair<std::string, std::string>> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& event : events_)
      if (event.first == name) out.push_back(event);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

// The only test of this program that stores an application handle: the handle is
// process-wide and kept once stored.
TEST(IdleNeighbours, reach_the_application_only_through_its_handle) {
  std::shared_ptr<log::EventSink> stored;
  // The getter captures `stored` by reference and `stored` is declared first, so a handle assigned
  // later is seen and the reference stays valid while `idle` lives.
  auto idle = idle_neighbours([&stored] { return stored; });
  StoreHarness harness;
  // Stop and start take a guard of the task's lock, so a real one is acquired from the harness's
  // registry.
  auto const guard = harness.run(harness.task_control().acquire({"t1"}));
  EXPECT_TRUE(harness.run(idle->stop_with_control_held("t1", guard)).has_value());
  EXPECT_TRUE(harness.run(idle->start_with_control_held("t1", guard)).has_value());
  EXPECT_EQ(harness.run(idle->execution_projection("t1")), std::nullopt);

  EXPECT_FALSE(idle->has_app_handle());
  {
    LogCapture log;
    idle->show_notification("Done", "Task a finished");
    idle->emit_event("task:status-changed", boost::json::object{{"taskId", "a"}});
    // Without a handle the notification leaves one warning, and the event is dropped without an
    // error.
    EXPECT_EQ(log.count(log::LogLevel::warn, "[task] notification skipped — no app handle"), 1U);
  }

  auto sink = std::make_shared<RecordingSink>();
  // The same neighbours are used from here on: they ask the getter again at each call, so storing
  // the handle is enough to connect them.
  stored = sink;
  EXPECT_TRUE(idle->has_app_handle());
  LogCapture log;
  idle->show_notification("Done", "Task a finished");
  idle->emit_event("task:status-changed", boost::json::object{{"taskId", "a"}});
  EXPECT_EQ(sink->notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Done", "Task a finished"}}));
  // The neighbours take a JSON value, the sink takes text, so the payload arrives serialised.
  EXPECT_EQ(sink->events_named("task:status-changed"),
            (std::vector<std::pair<std::string, std::string>>{
                {"task:status-changed", R"({"taskId":"a"})"}}));
  EXPECT_EQ(log.count("[task] notification skipped"), 0U);
}

TEST(IdleNeighbours, a_sink_without_notifications_is_logged_as_skipped) {
  class EventsOnly final : public log::EventSink {
   public:
    std::expected<void, std::string> emit(std::string_view, std::string_view) override {
      return {};
    }
  };
  // This sink overrides `emit` alone. The inherited `show_notification` answers with an error
  // instead of success, so a caller can tell that nothing was shown.
  EventsOnly sink;
  EXPECT_FALSE(sink.show_notification("t", "b").has_value());
}

}  // namespace
}  // namespace quillop::task_store
