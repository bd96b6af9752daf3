/*
 * Checks that a coroutine mutex passes from holder to waiter in arrival order, and that waiters
 * who give up leave no trace in its queue. Most tests take the lock first, spawn waiters, and poll
 * waiter_count until they are queued, which fixes the arrival order before anything is released.
 * Guards carry ownership: they unlock when destroyed, also through exceptions, and an owned one
 * can move to another thread. The last tests put many coroutines under load and check that nothing
 * stays locked or queued.
 */
#include "runtime/mutex.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime_test_support.hpp"
#include "runtime/timer.hpp"

namespace quillop::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::eventually;
using testing::RuntimeTest;

class MutexTest : public RuntimeTest {};

// How the first of two queued waiters gives up its wait.
enum class GiveUp { abort_task, lose_to_a_deadline, lose_to_a_notification };

struct GiveUpCase {
  char const* name;
  GiveUp how;
};

// Takes only the parameter interface from GoogleTest, because RuntimeTest already brings the test
// base class; TestWithParam would bring in a second one.
class MutexWaiterGivesUp : public RuntimeTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(MutexWaiterGivesUp, leaves_the_queue_and_the_next_waiter_gets_the_lock) {
  auto mutex = std::make_shared<Mutex>();
  ManualClock clock;
  Notify notify;
  // Taking the lock up front forces both coroutines below into the queue.
  auto holder = mutex->try_lock();
  ASSERT_TRUE(holder);

  auto first_got_it = std::make_shared<std::atomic<bool>>(false);
  auto first = runtime_.spawn([](auto mutex, auto got_it, GiveUp how, ManualClock& clock, Notify& notify) -> asio::awaitable<void> {
    if (how == GiveUp::abort_task) {
      // An abort ends this await with an exception, so the line that sets the flag is not reached.
      auto guard = co_await mutex->lock();
      *got_it = true;
    } else if (how == GiveUp::lose_to_a_deadline) {
      // The operator runs both waits, and the first to finish cancels the other. Index 0 means the
      // lock won; the variant then holds the guard.
      auto won = co_await (mutex->lock() || clock.sleep_for(std::chrono::milliseconds(50)));
      if (won.index() == 0) *got_it = true;
    } else {
      auto won = co_await (mutex->lock() || notify.notified());
      if (won.index() == 0) *got_it = true;
    }
  }(mutex, first_got_it, GetParam().how, clock, notify));
  // The first waiter has to be queued before the second is spawned, since the test is about the
  // one at the front leaving.
  ASSERT_TRUE(eventually([&] { return mutex->waiter_count() == 1; }));

  auto second = runtime_.spawn([](auto mutex) -> asio::awaitable<bool> {
    auto guard = co_await mutex->lock();
    co_return guard.owns_lock();
  }(mutex));
  ASSERT_TRUE(eventually([&] { return mutex->waiter_count() == 2; }));

  switch (GetParam().how) {
    case GiveUp::abort_task: first.abort(); break;
    case GiveUp::lose_to_a_deadline:
      // Being queued on the mutex does not prove that the sleep has begun. Its 50 ms count from
      // its own start, so an advance made too early would leave it waiting.
      ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
      clock.advance(std::chrono::milliseconds(50));
      break;
    case GiveUp::lose_to_a_notification: notify.notify_one(); break;
  }
  auto first_result = runtime_.block_on(first.join());
  // Only the abort makes the join fail. A task that loses to the deadline or the notification runs
  // on to its normal end.
  EXPECT_EQ(first_result.has_value(), GetParam().how != GiveUp::abort_task);
  // The lock is still held here, so the count shows that giving up removed just the first waiter
  // and did not let the second one in.
  EXPECT_EQ(mutex->waiter_count(), 1u);
  EXPECT_FALSE(second.is_finished());

  holder->unlock();
  auto second_result = runtime_.block_on(second.join());
  ASSERT_TRUE(second_result.has_value());
  EXPECT_TRUE(*second_result);
  // This is checked after the release, because a waiter wrongly left in the queue could only have
  // been given the lock then.
  EXPECT_FALSE(*first_got_it);
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_EQ(mutex->waiter_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MutexWaiterGivesUp,
                         ::testing::Values(GiveUpCase{"abort_task", GiveUp::abort_task},
                                           GiveUpCase{"lose_to_a_deadline", GiveUp::lose_to_a_deadline},
                                           GiveUpCase{"lose_to_a_notification", GiveUp::lose_to_a_notification}),
                         [](auto const& info) { return std::string(info.param.name); });

// The lock is handed to a waiter whose abort is already on its way: the waiter must not run
// on with the lock, and the lock must reach the next waiter.
TEST(MutexRace, a_lock_handed_to_a_waiter_being_aborted_is_passed_on) {
  // One worker, so the hand-over and the abort both land before the waiter runs again.
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qrace"});
  // Each round builds a new mutex and new tasks, so no state carries over from one hand-over to
  // the next.
  for (int round = 0; round < 20; ++round) {
    auto mutex = std::make_shared<Mutex>();
    auto holder = mutex->try_lock();
    auto ran_on = std::make_shared<std::atomic<bool>>(false);
    auto waiter = runtime.spawn([](auto mutex, auto ran_on) -> asio::awaitable<void> {
      auto guard = co_await mutex->lock();
      *ran_on = true;
    }(mutex, ran_on));
    ASSERT_TRUE(eventually([&] { return mutex->waiter_count() == 1; }));
    // This second waiter shows whether the lock moves on: if the aborted task kept it, the join on
    // this one would never finish.
    auto next = runtime.spawn([](auto mutex) -> asio::awaitable<void> { auto guard = co_await mutex->lock(); }(mutex));
    ASSERT_TRUE(eventually([&] { return mutex->waiter_count() == 2; }));

    // Abort and unlock run in one task without suspending in between, so the single worker cannot
    // resume the waiter halfway. Called from the test thread, the two would leave a gap in which
    // it could run.
    auto release = runtime.spawn(
        [](JoinHandle<void>& waiter, std::optional<MutexGuard>& holder) -> asio::awaitable<void> {
          waiter.abort();
          holder->unlock();
          co_return;
        }(waiter, holder));
    ASSERT_TRUE(runtime.block_on(release.join()).has_value());

    auto waited = runtime.block_on(waiter.join());
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(waited.error().is_aborted());
    EXPECT_FALSE(*ran_on);
    EXPECT_TRUE(runtime.block_on(next.join()).has_value());
    EXPECT_FALSE(mutex->is_locked());
  }
}

TEST_F(MutexTest, waiters_get_the_lock_in_arrival_order_and_try_lock_does_not_jump_them) {
  auto mutex = std::make_shared<Mutex>();
  auto holder = mutex->try_lock();
  auto order = std::make_shared<std::vector<int>>();
  // The first waiter holds on until released, so that the hand-over can be observed.
  auto gate = std::make_shared<Notify>();
  std::vector<JoinHandle<void>> waiters;
  for (int index = 0; index < 8; ++index) {
    waiters.push_back(runtime_.spawn([](auto mutex, auto order, auto gate, int index) -> asio::awaitable<void> {
      auto guard = co_await mutex->lock();
      order->push_back(index);  // guarded by the mutex under test
      if (index == 0) co_await gate->notified();
    }(mutex, order, gate, index)));
    // Each waiter is queued before the next is spawned, which makes the index equal to the place
    // in the queue.
    ASSERT_TRUE(eventually([&] { return mutex->waiter_count() == static_cast<std::size_t>(index + 1); }));
  }
  EXPECT_FALSE(mutex->try_lock());
  // Ownership passes straight to waiter 0, which then keeps the lock until the gate opens. The
  // try_lock that follows therefore fails whether or not that waiter has resumed yet.
  holder->unlock();
  EXPECT_FALSE(mutex->try_lock()) << "the lock went to the oldest waiter, not to whoever asked next";
  gate->notify_one();
  for (auto& waiter : waiters) ASSERT_TRUE(runtime_.block_on(waiter.join()).has_value());
  // Reading the vector without the lock is fine here, as all its writers have been joined.
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mutex->try_lock());
}

TEST_F(MutexTest, a_guard_releases_when_its_frame_throws) {
  auto mutex = std::make_shared<Mutex>();
  // Unwinding the coroutine destroys the guard, which unlocks. The exception itself reaches the
  // test as an error from join and is not thrown there.
  auto failing = runtime_.spawn([](auto mutex) -> asio::awaitable<void> {
    auto guard = co_await mutex->lock();
    throw std::runtime_error("boom");
  }(mutex));
  EXPECT_FALSE(runtime_.block_on(failing.join()).has_value());
  EXPECT_FALSE(mutex->is_locked());
}

// Linux limits a thread name to 15 characters and a terminator, so the buffer has room to spare.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(MutexTest, an_owned_guard_stays_held_through_blocking_work_and_is_released_on_the_pool) {
  auto mutex = std::make_shared<Mutex>();
  // Both flags start at the value that fails the test, so a job that never ran cannot pass for a
  // good result.
  struct Seen {
    bool held_during = false;
    std::string thread;
    bool held_after = true;
  };
  // Capturing by reference works here because block_on returns only after the coroutine has
  // finished, while the lambda is still alive.
  auto seen = runtime_.block_on([&]() -> asio::awaitable<Seen> {
    Seen seen;
    auto guard = co_await Mutex::lock_owned(mutex);
    // The job may refer to the coroutine's local because the coroutine stays suspended until the
    // job is done. The guard is moved in, and mutable is needed to unlock it.
    auto work = runtime_.spawn_blocking([&seen, guard = std::move(guard)]() mutable {
      seen.held_during = guard.owns_lock() && guard.mutex().is_locked();
      seen.thread = thread_name();
      // The unlock happens on a pool thread, not where the lock was taken. A std::mutex would not
      // allow that; this guard is not tied to a thread.
      guard.unlock();
    });
    co_await std::move(work);
    seen.held_after = mutex->is_locked();
    co_return seen;
  }());
  EXPECT_TRUE(seen.held_during);
  EXPECT_EQ(seen.thread, "qtest-blk");
  EXPECT_FALSE(seen.held_after);
}

TEST_F(MutexTest, an_owned_guard_moved_into_blocking_work_is_released_when_the_work_ends) {
  auto mutex = std::make_shared<Mutex>();
  auto held_after = runtime_.block_on([&]() -> asio::awaitable<bool> {
    auto guard = co_await Mutex::lock_owned(mutex);
    // Nothing unlocks explicitly: the guard lives in the job's closure. The lock must be free when
    // the await returns, so the closure has to be destroyed before the waiting coroutine resumes.
    auto work = runtime_.spawn_blocking([guard = std::move(guard)] {});
    co_await std::move(work);
    co_return mutex->is_locked();
  }());
  EXPECT_FALSE(held_after);
}

// A thousand waiters queued in a known order on four workers, a third of them aborted while
// they wait and more aborted while the lock passes along: the rest get it in arrival order,
// on the runtime's workers, the aborted ones are skipped, and nothing stays locked or queued.
TEST_F(MutexTest, a_thousand_waiters_get_the_lock_in_arrival_order_and_aborted_ones_are_skipped) {
  // As a constexpr it can be read inside the lambdas below without being captured.
  constexpr int waiters = 1000;
  auto mutex = std::make_shared<Mutex>();
  auto holder = mutex->try_lock();
  ASSERT_TRUE(holder);
  struct Seen {
    std::vector<int> order;         // guarded by the mutex under test
    std::vector<std::string> threads;
  };
  auto seen = std::make_shared<Seen>();

  // One task queues them, each only once the one before it is in the queue.
  auto queueing = runtime_.spawn([](Runtime& runtime, auto mutex, auto seen) -> asio::awaitable<std::vector<JoinHandle<void>>> {
    std::vector<JoinHandle<void>> handles;
    for (int index = 0; index < waiters; ++index) {
      handles.push_back(runtime.spawn([](auto mutex, auto seen, int index) -> asio::awaitable<void> {
        auto guard = co_await mutex->lock();
        seen->order.push_back(index);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen->threads.emplace_back(name);
      }(mutex, seen, index)));
      // Polls until this waiter is queued, giving up the worker on each turn so that the new task
      // can run.
      for (long spins = 0; mutex->waiter_count() < static_cast<std::size_t>(index + 1); ++spins) {
        // The limit turns an endless loop into an exception, which the join on this task then
        // reports.
        if (spins > 10'000'000) throw std::runtime_error("a waiter never reached the queue");
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
    co_return handles;
  }(runtime_, mutex, seen));
  auto queued = runtime_.block_on(queueing.join());
  ASSERT_TRUE(queued.has_value()) << queued.error().message;
  auto& handles = *queued;

  int aborted_while_queued = 0;
  // Aborts 0, 3, 6 up to 999, which is 334 tasks, and so leaves 666 in the queue.
  for (int index = 0; index < waiters; index += 3, ++aborted_while_queued) handles[index].abort();
  // These waiters must be gone before the release, so that a later index divisible by 3 in the
  // results can only be an error.
  ASSERT_TRUE(eventually([&] { return mutex->waiter_count() == static_cast<std::size_t>(waiters - aborted_while_queued); }));

  // The release and a second round of aborts race on the workers.
  auto releasing = runtime_.spawn([](std::optional<MutexGuard>& holder, std::vector<JoinHandle<void>>& handles) -> asio::awaitable<void> {
    holder->unlock();
    // Aborts 1, 8, 15 and so on while the lock is already moving down the queue. Some, such as 15,
    // were aborted before and get a second request.
    for (std::size_t index = 1; index < handles.size(); index += 7) handles[index].abort();
    co_return;
  }(holder, handles));
  ASSERT_TRUE(runtime_.block_on(releasing.join()).has_value());

  std::vector<bool> finished(waiters, false);
  for (int index = 0; index < waiters; ++index) {
    auto joined = runtime_.block_on(handles[index].join());
    // Three outcomes are possible. Index 3 was aborted while queued and must fail, 2 was never
    // aborted and must finish, and 8 was aborted during the race, so either result is accepted and
    // only recorded.
    if (index % 3 == 0) {
      ASSERT_FALSE(joined.has_value()) << index;
      EXPECT_TRUE(joined.error().is_aborted());
    } else if (index % 7 != 1) {
      ASSERT_TRUE(joined.has_value()) << index;
    }
    finished[index] = joined.has_value();
  }

  ASSERT_TRUE(std::is_sorted(seen->order.begin(), seen->order.end()));
  // Sorted and without equal neighbours means strictly rising: nobody was overtaken and nobody got
  // the lock twice.
  EXPECT_EQ(std::adjacent_find(seen->order.begin(), seen->order.end()), seen->order.end());
  for (int index : seen->order) EXPECT_NE(index % 3, 0) << index << " got the lock after it was aborted";
  // Whoever finished had the lock: a waiter aborted in the race either had it first or never.
  EXPECT_EQ(seen->order.size(), static_cast<std::size_t>(std::count(finished.begin(), finished.end(), true)));
  // Resuming a waiter must happen on a worker, not on a blocking thread or on the test thread that
  // called for the release.
  for (auto const& thread : seen->threads) {
    EXPECT_EQ(thread.rfind("qtest-", 0), 0u) << thread;
    EXPECT_NE(thread, "qtest-blk");
  }
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_EQ(mutex->waiter_count(), 0u);
}

// 64 coroutines take the lock 1,000 times each in every way there is, some giving up on a
// short deadline; nobody may ever be inside together and nothing may stay locked or queued.
TEST_F(MutexTest, many_coroutines_keep_the_invariant) {
  constexpr int coroutines = 64;
  constexpr int rounds = 1000;
  auto mutex = std::make_shared<Mutex>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto violations = std::make_shared<std::atomic<int>>(0);
  auto entries = std::make_shared<std::atomic<int>>(0);

  // Counts who is inside: a value other than 0 before the increment means two coroutines hold the
  // lock together. The optional yield suspends while the lock is held, so others run against it.
  auto critical = [](auto inside, auto violations, auto entries, bool yield) -> asio::awaitable<void> {
    if (inside->fetch_add(1) != 0) ++*violations;
    ++*entries;
    if (yield) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    inside->fetch_sub(1);
  };

  std::vector<JoinHandle<void>> workers;
  for (int index = 0; index < coroutines; ++index) {
    workers.push_back(runtime_.spawn(
        [](auto mutex, auto inside, auto violations, auto entries, auto critical, unsigned seed) -> asio::awaitable<void> {
          // Fixed seeds repeat each coroutine's choices from run to run, though not the way they
          // interleave.
          std::mt19937 random(seed);
          for (int round = 0; round < rounds; ++round) {
            bool yield = random() % 2 == 0;
            switch (random() % 4) {
              case 0: {
                auto guard = co_await mutex->lock();
                co_await critical(inside, violations, entries, yield);
                break;
              }
              case 1: {
                // A failed attempt skips the round without entering. On success the guard lives
                // until the end of the if statement, and so through the await.
                if (auto guard = mutex->try_lock()) co_await critical(inside, violations, entries, yield);
                break;
              }
              case 2: {
                auto guard = co_await Mutex::lock_owned(mutex);
                co_await critical(inside, violations, entries, yield);
                break;
              }
              default: {
                // The pause is 0 to 49 microseconds of real time, so either side can win. If the
                // lock does, its guard sits in the variant until the end of this case and covers
                // the critical section.
                auto won = co_await (mutex->lock() || sleep_for(std::chrono::microseconds(random() % 50)));
                if (won.index() == 0) co_await critical(inside, violations, entries, yield);
                break;
              }
            }
          }
        }(mutex, inside, violations, entries, critical, static_cast<unsigned>(index))));
  }
  for (auto& worker : workers) ASSERT_TRUE(runtime_.block_on(worker.join()).has_value());
  EXPECT_EQ(*violations, 0);
  // Guards against a test that passes because hardly anyone got in. The two plain lock cases enter
  // every time they are drawn, about half of the 64,000 rounds, so 16,000 leaves a wide margin.
  EXPECT_GT(*entries, coroutines * rounds / 4);
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_EQ(mutex->waiter_count(), 0u);
}

}  // namespace
}  // namespace quillop::runtime
