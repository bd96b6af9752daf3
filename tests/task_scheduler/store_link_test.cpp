/*
 * These tests check how the task store, the cron surfaces and the scheduler reach one another
 * through small link objects. The fixture owns a harness with a scheduler core, a controller and a
 * store, and runs every coroutine through it to completion. One test attaches and drops schedulers
 * behind the store's neighbour object, two wrap the store's link in the scheduler's and compare
 * the answers, and the last asks whether a session is held. Tasks are written before the store is
 * opened, and calls that arm, stop or run a task get its control lock first.
 */
#include "task_scheduler/store_link.hpp"

#include <gtest/gtest.h>

#include "task_scheduler/controller.hpp"
#include "task_scheduler/executions.hpp"
#include "task_scheduler/scheduler_support.hpp"
#include "task_store/link.hpp"
#include "time/instant.hpp"

namespace quillop::task_scheduler {
namespace {

using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using testing::SchedulerHarness;

class StoreLinkTest : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> claim(std::string const& task_id) {
    return harness.run(claim_execution_if_open(*harness.core(), task_id));
  }

  // The entry of `task_id` names `session_id`, as a reservation leaves it.
  void name_session(std::string const& task_id, std::string const& session_id) {
    // The inputs are parameters, not captures, because a coroutine frame keeps its by-value
    // parameters while captures stay behind in the closure object.
    harness.run(
        [](CoreRef core, std::string id, std::string session) -> boost::asio::awaitable<void> {
          auto guard = co_await core->executions->lock.write();
          // `at` throws for an unknown id, so the task must have been claimed first.
          core->executions->entries.at(id).session_id = std::move(session);
        }(harness.core(), task_id, session_id));
  }

  // Runs `call` with the task's control lock held, as the store's callers do.
  using Held = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      LifecycleGuard const&)>;
  std::expected<void, std::string> with_control(std::string const& task_id, Held call) {
    return harness.run([](CoreRef core, std::string id,
                          Held call) -> boost::asio::awaitable<std::expected<void, std::string>> {
      auto control = co_await acquire_task_control(*core, id);
      // `call` and `control` both live in this coroutine's frame, so the awaitable may refer to
      // either until the `co_return` has finished waiting for it.
      auto pending = call(control);
      co_return co_await std::move(pending);
    }(harness.core(), task_id, std::move(call)));
  }

  Task scheduled(std::string id, std::optional<std::int64_t> dispatch_at) {
    auto task = testing::running_task(std::move(id));
    task.execution_mode = TaskExecutionMode::scheduled;
    task.dispatch_at = dispatch_at;
    return task;
  }

  SchedulerHarness harness;
};

TEST_F(StoreLinkTest, TheStoreNeighbourAnswersIdleUntilASchedulerIsAttachedAndAgainOnceItIsGone) {
  harness.open_store();
  SchedulerNeighbours neighbours;
  // No task with this id is stored, which tells the two schedulers apart: the idle one accepts the
  // start, an attached one reports the task as not found.
  auto start_missing = [&] {
    return with_control("t-missing", [&](LifecycleGuard const& control) {
      return neighbours.start_with_control_held("t-missing", control);
    });
  };
  auto projection = [&] { return harness.run(neighbours.execution_projection("t-1")); };
  // The claim lands in the harness's core, which `neighbours` does not know yet, so the projection
  // stays empty until the attach below.
  ASSERT_TRUE(claim("t-1"));

  // Nothing attached: the idle scheduler arms and stops anything and runs nothing.
  EXPECT_TRUE(start_missing());
  EXPECT_EQ(projection(), std::nullopt);

  neighbours.attach(harness.controller().shared_from_this());
  EXPECT_EQ(start_missing(), std::unexpected(std::string("task not found: t-missing")));
  EXPECT_EQ(projection(), std::optional(TaskExecutionState::running));
  EXPECT_TRUE(with_control("t-missing", [&](LifecycleGuard const& control) {
    return neighbours.stop_with_control_held("t-missing", control);
  }));

  // A scheduler that has ended is not kept alive by the store that knew it.
  {
    auto passing = TaskSchedulerController::create(harness.context());
    // This replaces the harness's controller, which stays alive. Once `passing` is gone the
    // answers are idle again, so the earlier controller is not fallen back on.
    neighbours.attach(passing);
  }
  EXPECT_TRUE(start_missing());
  EXPECT_EQ(projection(), std::nullopt);
}

TEST_F(StoreLinkTest, TheCronSurfacesLinkTakesDueTimesAndRunsFromTheSchedulerAndTasksFromTheStore) {
  auto const now = harness.now_ms().count();
  auto stopped = scheduled("t-stopped", now + 60'000);
  stopped.status = TaskStatus::stopped;
  auto loop = testing::running_task("t-loop");
  loop.execution_mode = TaskExecutionMode::loop;
  // Only two of the tasks are stored. The loop task and `t-none` exist just as arguments, since
  // `next_execution_at` judges the task it is handed.
  harness.write_tasks({scheduled("t-due", now + 60'000), stopped});
  auto& store = harness.open_store();
  auto link = make_task_center_link(task_store::make_task_center_link(harness.store()),
                                    harness.controller().shared_from_this());

  struct Case {
    char const* what;
    Task task;
    // The outer layer is an error, the inner one a task that is valid but has no due time, such as
    // the stopped one.
    std::expected<std::optional<std::int64_t>, std::string> due;
  };
  std::vector<Case> const cases{
      {"a running scheduled task", scheduled("t-due", now + 60'000),
       std::optional<std::int64_t>(now + 60'000)},
      {"a stopped task", stopped, std::optional<std::int64_t>()},
      {"a scheduled task without a time", scheduled("t-none", std::nullopt),
       std::unexpected(std::string("Scheduled task requires dispatchAt"))},
      {"a loop task", loop, std::unexpected(std::string("Legacy Loop tasks are retired"))},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto due = link->next_execution_at(c.task);
    ASSERT_EQ(due.has_value(), c.due.has_value()) << (due ? "" : due.error());
    if (!due) {
      EXPECT_EQ(due.error(), c.due.error());
      continue;
    }
    ASSERT_EQ(due->has_value(), c.due->has_value());
    if (*due) {
      // The first dereference opens the expected, the second the optional; both were checked
      // above.
      EXPECT_EQ(time::unix_millis(**due), **c.due);
    }
  }

  EXPECT_FALSE(harness.run(link->is_executing("t-due")));
  ASSERT_TRUE(claim("t-due"));
  EXPECT_TRUE(harness.run(link->is_executing("t-due")));

  auto read = harness.run(link->get("t-stopped"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *harness.run(store.get("t-stopped")));

  // Arming goes to the scheduler: a stopped task is refused, which the store alone never does.
  auto armed = with_control("t-stopped", [&](LifecycleGuard const& control) {
    return link->start_with_control_held("t-stopped", control);
  });
  EXPECT_EQ(armed, std::unexpected(std::string("task t-stopped is not running")));
}

TEST_F(StoreLinkTest, TheCronSurfacesLinkStartsAWaitingTaskThroughTheScheduler) {
  auto waiting = testing::running_task("t-wait");
  waiting.status = TaskStatus::todo;
  harness.write_tasks({waiting});
  harness.open_store();
  auto link = make_task_center_link(task_store::make_task_center_link(harness.store()),
                                    harness.controller().shared_from_this());

  // The control lock stays in the frame until the run call has returned, and the by-value `link`
  // keeps the object alive as long.
  auto started = harness.run([](CoreRef core, std::shared_ptr<cron_task::TaskCenterLink> link)
                                 -> boost::asio::awaitable<std::expected<Task, std::string>> {
    auto control = co_await acquire_task_control(*core, "t-wait");
    co_return co_await link->run_task_by_id_with_control("t-wait", control);
  }(harness.core(), link));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, TaskStatus::running);
  // The returned task could be a mere copy, so the stored status and the armed state are checked
  // as well.
  EXPECT_EQ(harness.get("t-wait")->status, TaskStatus::running);
  EXPECT_TRUE(harness.run(harness.controller().is_armed("t-wait")));
}

TEST_F(StoreLinkTest, ASessionCountsAsHeldByALiveRunOrByAStoredTask) {
  auto stored = testing::running_task("t-stored");
  // A waiting task has no run, so `s-stored` can count as held only through the stored record.
  stored.status = TaskStatus::todo;
  stored.dispatch_origin = task_center::TaskDispatchOrigin::attached_session;
  stored.session_ids = {"s-stored"};
  harness.write_tasks({stored});
  harness.open_store();
  // `t-live` is never written to the store, so `s-live` can be held only through its execution
  // entry.
  ASSERT_TRUE(claim("t-live"));
  name_session("t-live", "s-live");
  auto check = persistent_task_check(harness.controller().shared_from_this());

  struct Case {
    char const* session;
    bool held;
  };
  for (auto const& c : std::vector<Case>{{"s-live", true}, {"s-stored", true}, {"s-other", false}})
    EXPECT_EQ(harness.run(check(c.session)), c.held) << c.session;
}

}  // namespace
}  // namespace quillop::task_scheduler
