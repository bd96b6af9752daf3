// Work handed to a runtime whose threads all sleep must run even when the wake-up sent for it
// is lost. Asio wakes a sleeping thread with one condition-variable signal, and the C
// library's condition variable can lose one under load; the work then sat in the queue with
// every thread asleep until something else was queued. This program stands in its own
// `pthread_cond_signal` (calls resolve to the program's definition first) so that a test can
// lose the one signal its own thread sends.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_test_support.hpp"

namespace quillop::runtime::lost_wakeup_tests {

// Set by a test on its own thread: the next signal this thread sends is lost.
thread_local bool lose_next_signal = false;
std::atomic<int> lost_signals{0};

}  // namespace quillop::runtime::lost_wakeup_tests

extern "C" int pthread_cond_signal(pthread_cond_t* condition) noexcept {
  using Signal = int (*)(pthread_cond_t*);
  static Signal const send = reinterpret_cast<Signal>(dlsym(RTLD_NEXT, "pthread_cond_signal"));
  namespace lost = quillop::runtime::lost_wakeup_tests;
  if (lost::lose_next_signal) {
    lost::lose_next_signal = false;
    ++lost::lost_signals;
    return 0;
  }
  return send(condition);
}

namespace quillop::runtime::lost_wakeup_tests {
namespace {

namespace asio = boost::asio;
using testing::eventually;

struct Scene {
  // Runs a task on the test thread, for a hand-over that must start there.
  asio::io_context here;
  asio::executor_work_guard<asio::io_context::executor_type> keep_here{here.get_executor()};
  // Two blocking threads, so that one sleeps on the condition even while the other waits in
  // the reactor.
  Runtime runtime{RuntimeOptions{.worker_threads = 4, .blocking_threads = 2, .name = "qlost"}};
  Notify wake;
  std::vector<JoinHandle<void>> tasks;
};

// How the test thread hands the runtime work while its threads sleep, losing the signal its
// own thread sends for it. Returns whether the work has run, driving `here` as it asks.
struct HandOver {
  char const* name;
  std::function<bool()> (*give)(Scene& scene);
};

std::function<bool()> spawn_a_task(Scene& scene) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  lose_next_signal = true;
  scene.tasks.push_back(scene.runtime.spawn([](auto ran) -> asio::awaitable<void> {
    *ran = true;
    co_return;
  }(ran)));
  return [ran] { return ran->load(); };
}

std::function<bool()> wake_a_waiting_task(Scene& scene) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  scene.tasks.push_back(scene.runtime.spawn([](Notify& wake, auto waiting, auto ran) -> asio::awaitable<void> {
    *waiting = true;
    co_await wake.notified();
    *ran = true;
  }(scene.wake, waiting, ran)));
  EXPECT_TRUE(eventually([&] { return waiting->load() && scene.wake.waiter_count() == 1; }));
  lose_next_signal = true;
  scene.wake.notify_one();
  return [ran] { return ran->load(); };
}

// The task runs on the test thread, so that the signal its blocking job's queueing sends to
// the pool is the test thread's own.
std::function<bool()> queue_a_blocking_job(Scene& scene) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  scene.tasks.push_back(scene.runtime.spawn_on(scene.here.get_executor(), [](Runtime& runtime, auto ran) -> asio::awaitable<void> {
    lose_next_signal = true;
    auto job = runtime.spawn_blocking([ran] { *ran = true; });
    co_await std::move(job);
  }(scene.runtime, ran)));
  scene.here.poll();
  return [&scene, ran] {
    scene.here.poll();
    return ran->load();
  };
}

class LostWakeup : public ::testing::TestWithParam<HandOver> {};

TEST_P(LostWakeup, the_work_runs_although_the_signal_that_should_wake_a_thread_is_lost) {
  Scene scene;
  // A signal is sent only to a thread that already sleeps; until one does, the hand-over
  // sends none and loses nothing, so it is repeated until a signal was lost.
  std::function<bool()> ran;
  for (int attempt = 0; attempt < 1000 && lost_signals == 0; ++attempt) {
    ran = GetParam().give(scene);
    lose_next_signal = false;
    if (lost_signals == 0) {
      ASSERT_TRUE(eventually(ran));
    }
  }
  ASSERT_EQ(lost_signals.exchange(0), 1);
  EXPECT_TRUE(eventually(ran)) << GetParam().name;
  // Work stranded by the lost signal would keep the runtime from stopping: new work, with its
  // own signals, takes it along.
  auto nudge = scene.runtime.spawn_blocking([] {});
  scene.runtime.block_on(std::move(nudge));
  EXPECT_TRUE(eventually([&] {
    scene.here.poll();
    return std::ranges::all_of(scene.tasks, [](auto const& task) { return task.is_finished(); });
  }));
}

INSTANTIATE_TEST_SUITE_P(Cases, LostWakeup,
                         ::testing::Values(HandOver{"spawn", spawn_a_task}, HandOver{"wake", wake_a_waiting_task},
                                           HandOver{"blocking_job", queue_a_blocking_job}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillop::runtime::lost_wakeup_tests
