// Work handed to a runtime whose workers all sleep must run even when the wake-up sent for it
// is lost. Asio wakes a sleeping worker with one condition-variable signal, and the C
// library's condition variable can lose one under load; the work then sat in the queue with
// every worker asleep until something else was queued. This program stands in its own
// `pthread_cond_signal` (calls resolve to the program's definition first) so that a test can
// lose the one signal its own thread sends.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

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

// How the test thread hands the runtime work while every worker sleeps.
struct HandOver {
  char const* name;
  // Makes the runtime's next piece of work; returns what shows that it ran.
  std::shared_ptr<std::atomic<bool>> (*give)(Runtime& runtime, Notify& wake, std::vector<JoinHandle<void>>& tasks);
};

std::shared_ptr<std::atomic<bool>> spawn_a_task(Runtime& runtime, Notify&, std::vector<JoinHandle<void>>& tasks) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  lose_next_signal = true;
  tasks.push_back(runtime.spawn([](auto ran) -> asio::awaitable<void> {
    *ran = true;
    co_return;
  }(ran)));
  return ran;
}

std::shared_ptr<std::atomic<bool>> wake_a_waiting_task(Runtime& runtime, Notify& wake, std::vector<JoinHandle<void>>& tasks) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back(runtime.spawn([](Notify& wake, auto waiting, auto ran) -> asio::awaitable<void> {
    *waiting = true;
    co_await wake.notified();
    *ran = true;
  }(wake, waiting, ran)));
  EXPECT_TRUE(eventually([&] { return waiting->load() && wake.waiter_count() == 1; }));
  lose_next_signal = true;
  wake.notify_one();
  return ran;
}

class LostWakeup : public ::testing::TestWithParam<HandOver> {};

TEST_P(LostWakeup, the_work_runs_although_the_signal_that_should_wake_a_worker_is_lost) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1, .name = "qlost"});
  Notify wake;
  std::vector<JoinHandle<void>> tasks;
  // A signal is sent only to a worker that already sleeps; until one does, the hand-over
  // sends none and loses nothing, so it is repeated until a signal was lost.
  std::shared_ptr<std::atomic<bool>> ran;
  for (int attempt = 0; attempt < 1000 && lost_signals == 0; ++attempt) {
    ran = GetParam().give(runtime, wake, tasks);
    lose_next_signal = false;
    if (lost_signals == 0) {
      ASSERT_TRUE(eventually([&] { return ran->load(); }));
    }
  }
  ASSERT_EQ(lost_signals.exchange(0), 1);
  EXPECT_TRUE(eventually([&] { return ran->load(); })) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LostWakeup,
                         ::testing::Values(HandOver{"spawn", spawn_a_task}, HandOver{"wake", wake_a_waiting_task}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillop::runtime::lost_wakeup_tests
