#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime_test_support.hpp"
#include "runtime/timer.hpp"

namespace quillop::runtime {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::RuntimeTest;

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Sets a flag when destroyed: stands for any RAII clean-up in a task's frame.
struct Cleanup {
  std::shared_ptr<std::atomic<int>> count;
  ~Cleanup() { ++*count; }
};

class RuntimeTasks : public RuntimeTest {};

TEST_F(RuntimeTasks, join_gives_the_value_and_block_on_returns_it) {
  auto handle = runtime_.spawn([]() -> asio::awaitable<int> { co_return 42; }());
  auto joined = runtime_.block_on([&]() -> asio::awaitable<std::expected<int, JoinError>> {
    co_return co_await handle.join();
  }());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, 42);
}

TEST_F(RuntimeTasks, a_throwing_task_is_a_failure_value_and_block_on_rethrows) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("disk on fire");
    co_return 0;
  };
  auto handle = runtime_.spawn(failing());
  auto joined = runtime_.block_on(handle.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::failed);
  EXPECT_EQ(joined.error().message, "disk on fire");
  EXPECT_THROW(runtime_.block_on(failing()), std::runtime_error);
}

TEST_F(RuntimeTasks, abort_stops_the_body_at_its_wait_and_runs_its_guards) {
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  auto after_wait = std::make_shared<std::atomic<bool>>(false);
  Notify never;
  auto handle = runtime_.spawn([](auto cleanups, auto after_wait, Notify& never) -> asio::awaitable<void> {
    Cleanup guard{cleanups};
    co_await never.notified();
    *after_wait = true;
  }(cleanups, after_wait, never));
  ASSERT_TRUE(eventually([&] { return never.waiter_count() == 1; }));
  handle.abort();
  auto joined = runtime_.block_on(handle.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_EQ(*cleanups, 1);
  EXPECT_FALSE(*after_wait);
  EXPECT_EQ(never.waiter_count(), 0u);
}

TEST(RuntimeAbort, a_task_aborted_before_it_starts_runs_nothing) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qabort"});
  // Holds the only worker so that the second task is queued, not started, when aborted.
  std::latch release(1);
  auto blocker = runtime.spawn([](std::latch& release) -> asio::awaitable<void> {
    release.wait();
    co_return;
  }(release));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto handle = runtime.spawn([](auto ran) -> asio::awaitable<void> {
    *ran = true;
    co_return;
  }(ran));
  handle.abort();
  release.count_down();
  auto joined = runtime.block_on(handle.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_FALSE(*ran);
}

// Tasks spawned from inside a task start on the runtime's workers, all of them, each with
// its own value; one aborted in the same step that spawned it runs nothing.
TEST_F(RuntimeTasks, tasks_spawned_from_a_task_run_on_the_workers_and_an_abort_before_their_start_wins) {
  constexpr int tasks = 1000;
  auto spawner = runtime_.spawn([](Runtime& runtime) -> asio::awaitable<std::vector<std::string>> {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto early = runtime.spawn([](auto ran) -> asio::awaitable<void> {
      *ran = true;
      co_return;
    }(ran));
    early.abort();
    std::vector<JoinHandle<std::pair<int, std::string>>> handles;
    for (int index = 0; index < tasks; ++index)
      handles.push_back(runtime.spawn([](int index) -> asio::awaitable<std::pair<int, std::string>> {
        co_return std::pair{index, current_thread_name()};
      }(index)));
    std::vector<std::string> failures;
    auto early_result = co_await early.join();
    if (early_result || !early_result.error().is_aborted()) failures.push_back("the early abort did not end the task");
    if (*ran) failures.push_back("the task aborted before its start ran");
    for (int index = 0; index < tasks; ++index) {
      auto joined = co_await handles[index].join();
      if (!joined) {
        failures.push_back(fmt::format("task {} failed: {}", index, joined.error().message));
      } else if (joined->first != index) {
        failures.push_back(fmt::format("task {} gave {}", index, joined->first));
      } else if (joined->second.rfind("qtest-", 0) != 0 || joined->second == "qtest-blk") {
        failures.push_back(fmt::format("task {} ran on {}", index, joined->second));
      }
    }
    co_return failures;
  }(runtime_));
  auto failures = runtime_.block_on(spawner.join());
  ASSERT_TRUE(failures.has_value());
  EXPECT_EQ(*failures, std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] { return runtime_.live_task_count() == 0; }));
}

TEST_F(RuntimeTasks, aborting_a_parent_that_joins_a_child_lets_the_child_finish) {
  auto side_effect = std::make_shared<std::atomic<bool>>(false);
  auto release_child = std::make_shared<Notify>();
  auto parent_waiting = std::make_shared<std::atomic<bool>>(false);
  auto child = runtime_.spawn([](auto side_effect, auto release) -> asio::awaitable<void> {
    co_await release->notified();
    *side_effect = true;
  }(side_effect, release_child));
  auto parent = runtime_.spawn([](JoinHandle<void> child, auto parent_waiting) -> asio::awaitable<void> {
    *parent_waiting = true;
    auto result = co_await child.join();
    (void)result;
  }(std::move(child), parent_waiting));
  ASSERT_TRUE(eventually([&] { return parent_waiting->load() && release_child->waiter_count() == 1; }));
  parent.abort();
  auto parent_result = runtime_.block_on(parent.join());
  ASSERT_FALSE(parent_result.has_value());
  EXPECT_TRUE(parent_result.error().is_aborted());
  EXPECT_FALSE(*side_effect);
  release_child->notify_one();
  EXPECT_TRUE(eventually([&] { return side_effect->load(); }));
}

TEST_F(RuntimeTasks, a_dropped_handle_detaches_the_task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime_.spawn([](auto done) -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(5));
    *done = true;
  }(done));
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

TEST_F(RuntimeTasks, spawn_blocking_runs_on_the_pool_and_resumes_on_the_callers_strand) {
  auto result = runtime_.block_on([&]() -> asio::awaitable<std::pair<std::string, bool>> {
    auto executor = co_await asio::this_coro::executor;
    auto name = co_await runtime_.spawn_blocking([] { return current_thread_name(); });
    auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
    co_return std::pair{name, strand != nullptr && strand->running_in_this_thread()};
  }());
  EXPECT_EQ(result.first, "qtest-blk");
  EXPECT_TRUE(result.second);
}

TEST_F(RuntimeTasks, spawn_blocking_rethrows_the_jobs_exception) {
  auto job = [&]() -> asio::awaitable<int> {
    co_return co_await runtime_.spawn_blocking([]() -> int { throw std::invalid_argument("bad row"); });
  };
  EXPECT_THROW(runtime_.block_on(job()), std::invalid_argument);
}

TEST_F(RuntimeTasks, block_on_from_a_runtime_thread_is_refused_instead_of_hanging) {
  auto refused = runtime_.block_on([](Runtime& runtime) -> asio::awaitable<bool> {
    try {
      runtime.block_on([]() -> asio::awaitable<void> { co_return; }());
    } catch (std::logic_error const&) {
      co_return true;
    }
    co_return false;
  }(runtime_));
  EXPECT_TRUE(refused);
}

TEST_F(RuntimeTasks, workers_carry_the_runtime_name) {
  auto name = runtime_.block_on([]() -> asio::awaitable<std::string> { co_return current_thread_name(); }());
  EXPECT_EQ(name.rfind("qtest-", 0), 0u) << name;
}

TEST(RuntimeStop, stop_aborts_waiting_tasks_and_refuses_new_ones) {
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  auto never = std::make_shared<Notify>();
  JoinHandle<void> waiting;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "qstop"});
    waiting = runtime.spawn([](auto cleanups, auto never) -> asio::awaitable<void> {
      Cleanup guard{cleanups};
      co_await never->notified();
    }(cleanups, never));
    ASSERT_TRUE(eventually([&] { return never->waiter_count() == 1; }));
    runtime.stop();
    EXPECT_EQ(*cleanups, 1);
    EXPECT_TRUE(waiting.is_finished());
    EXPECT_EQ(runtime.live_task_count(), 0u);

    auto late = runtime.spawn([](auto cleanups) -> asio::awaitable<void> {
      ++*cleanups;
      co_return;
    }(cleanups));
    EXPECT_TRUE(late.is_finished());
  }
  EXPECT_EQ(*cleanups, 1);
}

// The outcome of a task that has finished, once its runtime no longer runs anything: the
// join runs on a context of its own.
template <class T>
std::expected<T, JoinError> outcome_after_stop(JoinHandle<T>& handle) {
  asio::io_context io;
  std::optional<std::expected<T, JoinError>> outcome;
  asio::co_spawn(io, handle.join(), [&](std::exception_ptr, std::expected<T, JoinError> joined) { outcome = std::move(joined); });
  io.run();
  return std::move(*outcome);
}

// A body that has switched to its strand once (a dispatch that completes in place) and then
// ends without waiting makes Asio end the spawn inside the handler that started it: a task
// whose handle was dropped may then be gone before that handler returns, which must not
// touch it again.
TEST_F(RuntimeTasks, a_detached_task_that_ends_inside_its_own_start_is_not_touched_after) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int index = 0; index < 200; ++index) {
    runtime_.spawn([](auto ended) -> asio::awaitable<void> {
      co_await asio::dispatch(co_await asio::this_coro::executor, asio::use_awaitable);
      ++*ended;
    }(ended)).detach();
  }
  EXPECT_TRUE(eventually([&] { return ended->load() == 200 && runtime_.live_task_count() == 0; }));
}

// Spawners on four workers keep spawning children, some of which end at once while others
// wait, when stop() comes: every task listed at that moment is aborted and runs its guards,
// every spawn after it is refused, and stop() returns with nothing left.
TEST(RuntimeStop, aborts_every_live_task_while_tasks_spawn_and_end_on_four_workers) {
  struct Storm {
    std::mutex mutex;
    std::vector<JoinHandle<void>> handles;  // guarded by mutex
    std::atomic<int> started{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> resumed{0};
    Notify never;
  };
  auto storm = std::make_shared<Storm>();
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1, .name = "qstorm"});
  auto child = [](std::shared_ptr<Storm> storm, int index) -> asio::awaitable<void> {
    ++storm->started;
    Cleanup guard{std::shared_ptr<std::atomic<int>>(storm, &storm->cleanups)};
    if (index % 2 == 0) {
      co_await storm->never.notified();
      ++storm->resumed;
    }
  };
  auto spawner = [](Runtime& runtime, std::shared_ptr<Storm> storm, auto child) -> asio::awaitable<void> {
    for (int index = 0;; ++index) {
      auto handle = runtime.spawn(child(storm, index));
      {
        std::lock_guard lock(storm->mutex);
        storm->handles.push_back(std::move(handle));
      }
      // Lets the children run between spawns; an abort ends the loop here.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  std::vector<JoinHandle<void>> spawners;
  for (int index = 0; index < 8; ++index) spawners.push_back(runtime.spawn(spawner(runtime, storm, child)));
  ASSERT_TRUE(eventually([&] { return storm->never.waiter_count() >= 200; }));
  runtime.stop();

  EXPECT_EQ(runtime.live_task_count(), 0u);
  EXPECT_EQ(storm->never.waiter_count(), 0u);
  for (auto& handle : spawners) {
    auto joined = outcome_after_stop(handle);
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_aborted()) << joined.error().message;
  }
  std::lock_guard lock(storm->mutex);
  std::size_t aborted = 0;
  for (auto& handle : storm->handles) {
    auto joined = outcome_after_stop(handle);
    if (!joined) {
      EXPECT_TRUE(joined.error().is_aborted()) << joined.error().message;
      ++aborted;
    }
  }
  // The waiting children were aborted, none resumed; every child that started ran its guard.
  EXPECT_GE(aborted, 200u);
  EXPECT_EQ(storm->resumed.load(), 0);
  EXPECT_EQ(storm->cleanups.load(), storm->started.load());
}

// Spawns from four threads and from tasks, aborts and ends cross: once the storm is over the
// count is the tasks still waiting, exactly, and falls to nothing when they are let go.
TEST(RuntimeLiveTasks, the_count_is_exact_after_a_storm_of_spawns_aborts_and_ends) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1, .name = "qcount"});
  auto held = std::make_shared<Notify>();
  auto doomed = std::make_shared<Notify>();
  constexpr int per_thread = 300;
  // Three kinds of task by index: ends at once, waits until let go, waits until aborted.
  auto task = [](int index, std::shared_ptr<Notify> held, std::shared_ptr<Notify> doomed) -> asio::awaitable<void> {
    if (index % 3 == 1) co_await held->notified();
    if (index % 3 == 2) co_await doomed->notified();
  };
  auto spawn_some = [&](Runtime& runtime, int thread) {
    std::vector<JoinHandle<void>> handles;
    for (int index = 0; index < per_thread; ++index) {
      auto handle = runtime.spawn(task(index, held, doomed));
      // Some aborts land before the task starts, some while it waits.
      if (index % 3 == 2) handle.abort();
      if (index % 3 != 1) handles.push_back(std::move(handle));
      if (index % 50 == thread) {
        // A task that spawns a child of each kind from a worker and joins the two that end.
        auto nested = runtime.spawn([](Runtime& runtime, auto task, auto held, auto doomed) -> asio::awaitable<void> {
          auto quick = runtime.spawn(task(0, held, doomed));
          runtime.spawn(task(1, held, doomed)).detach();
          auto aborted = runtime.spawn(task(2, held, doomed));
          aborted.abort();
          (void)co_await quick.join();
          (void)co_await aborted.join();
        }(runtime, task, held, doomed));
        handles.push_back(std::move(nested));
      }
    }
    return handles;
  };
  std::vector<std::vector<JoinHandle<void>>> ended(4);
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 4; ++thread)
      threads.emplace_back([&, thread] { ended[thread] = spawn_some(runtime, thread); });
  }
  std::size_t expected_held = 4 * (per_thread / 3);
  for (int thread = 0; thread < 4; ++thread)
    for (int index = 0; index < per_thread; ++index)
      if (index % 50 == thread) ++expected_held;  // each nested task's held child
  for (auto& handles : ended)
    for (auto& handle : handles) (void)runtime.block_on(handle.join());
  ASSERT_TRUE(eventually([&] { return held->waiter_count() == expected_held; }));
  EXPECT_TRUE(eventually([&] { return runtime.live_task_count() == expected_held; }))
      << runtime.live_task_count() << " live, " << expected_held << " held";
  EXPECT_EQ(doomed->waiter_count(), 0u);
  held->notify_waiters();
  EXPECT_TRUE(eventually([&] { return runtime.live_task_count() == 0; })) << runtime.live_task_count();
}

// A task still unfinished when the runtime goes (stop's grace ran out while it held the only
// worker, and one queued behind it never started): handles that outlive the runtime hold
// nothing of it, and dropping them afterwards touches nothing of it.
TEST(RuntimeStop, handles_of_tasks_that_outlived_the_grace_outlive_the_runtime) {
  JoinHandle<void> holding;
  JoinHandle<void> queued;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qgone"});
    std::atomic<bool> holding_started{false};
    holding = runtime.spawn([](Runtime& runtime, std::atomic<bool>& started) -> asio::awaitable<void> {
      started = true;
      // Holds the only worker until stop() has given up waiting and stopped the workers.
      while (!runtime.io_context().stopped()) std::this_thread::yield();
      co_return;
    }(runtime, holding_started));
    ASSERT_TRUE(eventually([&] { return holding_started.load(); }));
    queued = runtime.spawn([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(runtime.live_task_count(), 2u);
    runtime.stop(std::chrono::milliseconds(0));
    EXPECT_EQ(runtime.live_task_count(), 2u);
  }
  EXPECT_FALSE(holding.is_finished());
  EXPECT_FALSE(queued.is_finished());
  holding = {};
  queued = {};
}

}  // namespace
}  // namespace quillop::runtime
