#include "runtime/thread_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_test_support.hpp"

namespace quillop::runtime {
namespace {

namespace asio = boost::asio;
using testing::eventually;

std::string name_of_this_thread() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Counts its destruction: stands for the RAII clean-up in a frame.
struct FrameGuard {
  std::shared_ptr<std::atomic<int>> destroyed;
  ~FrameGuard() { ++*destroyed; }
};

class TasksOnThreadContext : public testing::RuntimeTest {
 protected:
  ThreadContext context_{"qctx"};
};

// Every step of a task spawned there runs on the context's thread, through posts and waits
// woken from other threads, and the task joins with its value.
TEST_F(TasksOnThreadContext, every_step_of_the_task_runs_on_the_contexts_thread) {
  Notify woken;
  auto handle = runtime_.spawn_on(
      context_.executor(),
      [](ThreadContext& context, Notify& woken) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (int step = 0; step < 50; ++step) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          seen.push_back(context.running_here() ? name_of_this_thread() : "elsewhere");
        }
        co_await woken.notified();
        seen.push_back(context.running_here() ? name_of_this_thread() : "elsewhere");
        co_return seen;
      }(context_, woken));
  ASSERT_TRUE(eventually([&] { return woken.waiter_count() == 1; }));
  woken.notify_one();
  auto joined = runtime_.block_on(handle.join());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, std::vector<std::string>(51, "qctx"));
  EXPECT_FALSE(context_.running_here());
}

// Abort and the runtime's stop end such a task at its wait, as they end any: its guards run,
// nothing after the wait does, and the stop waits for it.
TEST(TasksOnThreadContextEnd, abort_and_stop_end_the_task_at_its_wait_and_run_its_guards) {
  for (bool const by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "abort");
    ThreadContext context("qctx-end");
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "qend"});
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    Notify never;
    auto handle =
        runtime.spawn_on(context.executor(),
                         [](auto destroyed, auto resumed, Notify& never) -> asio::awaitable<void> {
                           FrameGuard guard{destroyed};
                           co_await never.notified();
                           *resumed = true;
                         }(destroyed, resumed, never));
    ASSERT_TRUE(eventually([&] { return never.waiter_count() == 1; }));
    EXPECT_EQ(runtime.live_task_count(), 1u);
    if (by_stop) {
      runtime.stop();
      EXPECT_TRUE(handle.is_finished());
      EXPECT_EQ(runtime.live_task_count(), 0u);
    } else {
      handle.abort();
      auto joined = runtime.block_on(handle.join());
      ASSERT_FALSE(joined.has_value());
      EXPECT_TRUE(joined.error().is_aborted());
    }
    EXPECT_EQ(*destroyed, 1);
    EXPECT_FALSE(*resumed);
    EXPECT_EQ(never.waiter_count(), 0u);
  }
}

// A task on a context of its own may end after the runtime that spawned it has been stopped
// and destroyed: its end then touches nothing of the runtime.
TEST(TasksOnThreadContextEnd, a_task_that_ends_after_its_runtime_has_gone_touches_nothing_of_it) {
  ThreadContext context("qctx-late");
  auto runtime = std::make_unique<Runtime>(
      RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qlate"});
  std::latch started(1);
  std::latch release(1);
  // Holds the context's thread (not one of the runtime's), so that the stop's abort cannot
  // reach the task before the runtime has gone.
  auto handle = runtime->spawn_on(
      context.executor(), [](std::latch& started, std::latch& release) -> asio::awaitable<int> {
        started.count_down();
        release.wait();
        co_return 7;
      }(started, release));
  started.wait();
  runtime->stop(std::chrono::milliseconds(0));
  runtime.reset();
  EXPECT_FALSE(handle.is_finished());
  release.count_down();
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
}

// The destructor lets the work that is left end; what outlives the grace is destroyed unrun.
TEST(ThreadContextEnd, lets_the_work_left_end_and_destroys_what_outlives_the_grace) {
  struct Case {
    char const* name;
    std::chrono::milliseconds grace;
    bool waits_for_ever;
    bool finished;
  };
  Case const cases[] = {
      {"ends within the grace", std::chrono::seconds(60), false, true},
      {"never ends", std::chrono::milliseconds(0), true, false},
  };
  for (auto const& item : cases) {
    SCOPED_TRACE(item.name);
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The waiting case is destroyed only once it waits, so that its frame exists.
    std::latch parked(item.waits_for_ever ? 1 : 0);
    {
      ThreadContext context("qctx-gone", item.grace);
      auto work = [](auto destroyed, auto finished, bool waits_for_ever,
                     std::latch& parked) -> asio::awaitable<void> {
        FrameGuard guard{destroyed};
        auto const executor = co_await asio::this_coro::executor;
        for (int step = 0; step < 100; ++step) co_await asio::post(executor, asio::use_awaitable);
        if (waits_for_ever) {
          asio::steady_timer never(executor, asio::steady_timer::time_point::max());
          parked.count_down();
          co_await never.async_wait(asio::use_awaitable);
        }
        *finished = true;
      };
      asio::co_spawn(context.executor(), work(destroyed, finished, item.waits_for_ever, parked),
                     asio::detached);
      parked.wait();
    }
    EXPECT_EQ(*destroyed, 1);
    EXPECT_EQ(*finished, item.finished);
  }
}

// A pool thread that resumes a task here is still inside the context's queue code after the
// push, so the task may have ended and its context begun to go while that thread signals:
// the context outlives the hand-over. Each context here goes as soon as its task has ended.
TEST(ThreadContextEnd, goes_right_after_tasks_resumed_from_the_blocking_pool) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "qhand"});
  for (int round = 0; round < 200; ++round) {
    auto context = std::make_unique<ThreadContext>("qctx-pool");
    auto handle = runtime.spawn_on(context->executor(), [](Runtime& runtime) -> asio::awaitable<int> {
      auto work = runtime.spawn_blocking([] { return 3; });
      co_return co_await std::move(work);
    }(runtime));
    auto joined = runtime.block_on(handle.join());
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, 3);
    context.reset();
  }
}

}  // namespace
}  // namespace quillop::runtime
