// The cron surface's link over a store: its store half reaches the store, its scheduler,
// run and trigger half answers as an application without a scheduler; and the process's
// published store is the first one published.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/runtime.hpp"
#include "support/scratch.hpp"
#include "task_store/link.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {
namespace {

namespace fs = std::filesystem;
using task_center::TaskStatus;

// Two tasks on disk: "a" in todo, "b" deleted.
constexpr std::string_view link_fixture_lines =
    R"({"id":"a","name":"a","executor":"agent","workspaceId":"w","workspacePath":"/w","executionMode":"once","sessionIds":[],"status":"todo","tags":[],"createdAt":10,"updatedAt":20,"executionCount":0,"statusHistory":[],"dispatchOrigin":"direct"})"
    "\n"
    R"({"id":"b","name":"b","executor":"agent","workspaceId":"w","workspacePath":"/w","executionMode":"once","sessionIds":[],"status":"deleted","tags":[],"createdAt":11,"updatedAt":21,"executionCount":0,"statusHistory":[],"dispatchOrigin":"direct","deleted":true,"deletedAt":21})"
    "\n";

// Keeps one runtime, two lock registries and one store per test. The registries and the runtime
// are handed to the store by address, so they are declared before it: members are destroyed in
// reverse order, and the store must not outlive what it points to.
class LinkOverStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before open reads it.
    std::ofstream(scratch / "tasks.jsonl", std::ios::binary) << link_fixture_lines;
    store = TaskStore::open(scratch.path(), StoreContext{.runtime = &runtime,
                                                         .task_control = &control,
                                                         .session_lifecycle = &sessions,
                                                         .neighbours = idle_neighbours()});
    // A fixture line that fails validation would leave a read-only store; stopping here gives the
    // reason instead of confusing failures later. The reason is dereferenced only when the
    // assertion fails, which is when it exists.
    ASSERT_FALSE(store->read_only_reason()) << *store->read_only_reason();
    link = make_task_center_link(store);
  }
  // Link first, then store, then runtime: the link was built from the shared store pointer, and
  // both pointers are let go while the runtime is still up.
  void TearDown() override {
    link.reset();
    store.reset();
    runtime.stop();
  }

  test_support::ScratchDir scratch;
  runtime::Runtime runtime{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "link"}};
  LifecycleRegistry control;
  LifecycleRegistry sessions;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<cron_task::TaskCenterLink> link;
};

// The deleted task "b" is still found by id, but a list leaves it out unless include_deleted is
// set, so the counts are 1 and 2.
TEST_F(LinkOverStore, reads_go_to_the_store) {
  auto deleted = runtime.block_on(link->get("b"));
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->deleted);
  EXPECT_FALSE(runtime.block_on(link->get("missing")));

  auto listed = runtime.block_on(link->list(task_center::TaskListFilter{}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "a");
  task_center::TaskListFilter with_deleted;
  with_deleted.include_deleted = true;
  auto everything = runtime.block_on(link->list(with_deleted));
  EXPECT_EQ(everything.size(), 2u);

  // The folder is named after the id, so an id that would climb out of the parent, such as "../a",
  // must be refused rather than resolved.
  auto folder = link->task_docs_dir("a");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->filename(), "a");
  EXPECT_FALSE(link->task_docs_dir("../a"));
}

TEST_F(LinkOverStore, a_status_move_under_the_callers_control_lock_is_committed) {
  // The lambda is a coroutine that reaches the test's members through its captures. Its closure is
  // a temporary of this full expression, so it stays alive until block_on returns.
  auto moved = runtime.block_on([&]() -> boost::asio::awaitable<std::expected<Task, std::string>> {
    std::vector<std::string> keys{"a"};
    auto guard = co_await control.acquire(std::move(keys));
    std::string id = "a";
    std::optional<std::string> message = "picked up";
    auto answer = link->update_status_with_task_control_held(
        std::move(id), TaskStatus::running, task_center::TransitionActor::user,
        task_center::TransitionSource::cli, std::move(message), guard);
    // The guard is a local of the coroutine, so it lives until the awaited answer is complete.
    co_return co_await std::move(answer);
  }());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, TaskStatus::running);
  ASSERT_FALSE(moved->status_history.empty());
  EXPECT_EQ(moved->status_history.back().message, std::optional<std::string>("picked up"));
  EXPECT_EQ(moved->status_history.back().source, task_center::TransitionSource::cli);
  // Asks the store itself, so a link that merely returned an altered copy would fail.
  EXPECT_EQ(runtime.block_on(store->get("a"))->status, TaskStatus::running);

  auto missing =
      runtime.block_on([&]() -> boost::asio::awaitable<std::expected<Task, std::string>> {
        // Locking a key needs no task behind it; the refusal comes from the update and names the
        // id.
        std::vector<std::string> keys{"nobody"};
        auto guard = co_await control.acquire(std::move(keys));
        std::string id = "nobody";
        auto answer = link->update_status_with_task_control_held(
            std::move(id), TaskStatus::done, task_center::TransitionActor::user,
            task_center::TransitionSource::cli, std::nullopt, guard);
        co_return co_await std::move(answer);
      }());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("task not found: nobody"), std::string::npos) << missing.error();
}

TEST_F(LinkOverStore, without_a_scheduler_nothing_is_due_running_or_pending) {
  auto task = *runtime.block_on(link->get("a"));
  // Two layers: the outer result must be a success and the inner optional empty, which means "no
  // next time" rather than an error.
  auto next = link->next_execution_at(task);
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_FALSE(runtime.block_on(link->is_executing("a")));
  EXPECT_TRUE(runtime.block_on(link->cancel_pending_activation("a")));

  // Turns the three outcomes into text so that one comparison covers them in order: start and stop
  // succeed, while a run is refused with kSchedulerUnavailable.
  auto answers = runtime.block_on([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> keys{"a"};
    auto guard = co_await control.acquire(std::move(keys));
    std::string const id = "a";
    std::vector<std::string> out;
    auto started = co_await link->start_with_control_held(id, guard);
    out.push_back(started ? std::string("ok") : started.error());
    auto stopped = co_await link->stop_with_control_held(id, guard);
    out.push_back(stopped ? std::string("ok") : stopped.error());
    auto run = co_await link->run_task_by_id_with_control(id, guard);
    out.push_back(run ? std::string("ran") : run.error());
    co_return out;
  }());
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", std::string(kSchedulerUnavailable)}));
  // Refusing the run changed nothing.
  EXPECT_EQ(runtime.block_on(store->get("a"))->status, TaskStatus::todo);
}

TEST(PublishedTaskStore, the_first_store_published_stays) {
  test_support::ScratchDir scratch;
  runtime::Runtime runtime{
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "publish"}};
  LifecycleRegistry control;
  LifecycleRegistry sessions;
  StoreContext context{.runtime = &runtime,
                       .task_control = &control,
                       .session_lifecycle = &sessions,
                       .neighbours = idle_neighbours()};
  auto first = TaskStore::open(scratch / "one", context);
  auto second = TaskStore::open(scratch / "two", context);
  // False when a store was already published in this process, since the published pointer is
  // shared by the whole program.
  bool const published = publish_task_store(first);
  // Another test of this program may have published before; then neither of these wins.
  if (published) {
    EXPECT_EQ(published_task_store(), first);
  }
  // Holds either way: by now some store is published, whether this one or an earlier one, so the
  // second cannot take its place.
  EXPECT_FALSE(publish_task_store(second));
  EXPECT_NE(published_task_store(), second);
  EXPECT_NE(published_task_store(), nullptr);
}

}  // namespace
}  // namespace quillop::task_store
