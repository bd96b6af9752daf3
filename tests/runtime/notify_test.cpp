/*
 * Checks how Notify and Semaphore queue, wake and cancel coroutine waiters. A typical test spawns
 * a waiting task, polls `waiter_count()` through `eventually` until the wait is queued, then
 * signals, aborts or lets time pass, and reads the outcome through `block_on(join())`. That poll
 * fixes the order of events between the test thread and the workers. Waits that should time out
 * use a manual clock or a tiny limit, while those that should be notified get an hour, so the two
 * outcomes cannot be confused.
 */
#include "runtime/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime_test_support.hpp"
#include "runtime/semaphore.hpp"

namespace quillop::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::eventually;
using testing::RuntimeTest;

class NotifyTest : public RuntimeTest {};

// What happens before anyone waits, and whether a later `notified()` completes at once.
struct BeforeWaitCase {
  char const* name;
  void (*before)(Notify&);
  bool remembered;
};

class NotifyBeforeWaiting : public RuntimeTest,
                            public ::testing::WithParamInterface<BeforeWaitCase> {};

TEST_P(NotifyBeforeWaiting, is_remembered_only_for_notify_one) {
  Notify notify;
  ManualClock clock;
  GetParam().before(notify);
  // Completes with 0 if the notification was stored, else times out on the manual clock.
  auto waiter =
      runtime_.spawn([](Notify& notify, ManualClock& clock) -> asio::awaitable<std::size_t> {
        // The `||` operator runs both waits, cancels the loser and gives a variant whose index
        // names the winner: 0 for the notification, 1 for the sleep.
        auto won = co_await (notify.notified() || clock.sleep_for(std::chrono::milliseconds(10)));
        co_return won.index();
      }(notify, clock));
  if (!GetParam().remembered) {
    // Both waits must be registered before the clock moves. A sleep begun after the advance would
    // count its 10 ms from the new time, and nothing advances the clock again, so the join would
    // hang.
    ASSERT_TRUE(
        eventually([&] { return clock.sleeper_count() == 1 && notify.waiter_count() == 1; }));
    clock.advance(std::chrono::milliseconds(10));
  }
  auto result = runtime_.block_on(waiter.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result == 0, GetParam().remembered);
  // In the timed-out cases this shows that cancelling the losing `notified()` also removed it from
  // the queue.
  EXPECT_EQ(notify.waiter_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyBeforeWaiting,
    ::testing::Values(BeforeWaitCase{"notify_one", [](Notify& n) { n.notify_one(); }, true},
                      BeforeWaitCase{"notify_waiters", [](Notify& n) { n.notify_waiters(); },
                                     false},
                      BeforeWaitCase{"nothing", [](Notify&) {}, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(NotifyTest, repeated_notify_one_stores_a_single_permit) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  ManualClock clock;
  auto results = runtime_.block_on([&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> wins;
    // The first wait takes the stored permit and gives 0. The second finds none, so its
    // zero-length sleep ends it with 1. Had two calls stored two permits, the result would be {0,
    // 0}.
    wins.push_back(
        (co_await (notify.notified() || clock.sleep_for(std::chrono::milliseconds(0)))).index());
    wins.push_back(
        (co_await (notify.notified() || clock.sleep_for(std::chrono::milliseconds(0)))).index());
    co_return wins;
  }());
  EXPECT_EQ(results, (std::vector<std::size_t>{0, 1}));
}

TEST_F(NotifyTest, notify_waiters_wakes_every_current_waiter_and_notify_one_only_the_oldest) {
  Notify notify;
  auto woken = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> waiters;
  for (int index = 0; index < 3; ++index)
    waiters.push_back(runtime_.spawn([](Notify& notify, auto woken) -> asio::awaitable<void> {
      // The coroutine uses parameters, which live in its frame, and no captures: the lambda is a
      // temporary that is gone by the time the task resumes here.
      co_await notify.notified();
      ++*woken;
    }(notify, woken)));
  // All three must be queued first, because `notify_waiters` stores nothing and a task arriving
  // after it would wait forever.
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 3; }));
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woken->load() == 1; }));
  // One of three waiters has left, so two remain; a `notify_one` that woke more would show up here
  // or in the counter.
  EXPECT_EQ(notify.waiter_count(), 2u);
  notify.notify_waiters();
  for (auto& waiter : waiters) ASSERT_TRUE(runtime_.block_on(waiter.join()).has_value());
  EXPECT_EQ(*woken, 3);
}

TEST_F(NotifyTest, a_notification_that_reaches_a_cancelled_waiter_is_not_lost) {
  // One worker: the notification and the cancellation both land before the waiter runs.
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qnote"});
  Notify notify;
  auto waiter = runtime.spawn(
      [](Notify& notify) -> asio::awaitable<void> { co_await notify.notified(); }(notify));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  auto poke = runtime.spawn([](Notify& notify, JoinHandle<void>& waiter) -> asio::awaitable<void> {
    // There is no suspension between the abort and the notification, so the waiter cannot run
    // between them on the single worker. The handle is borrowed by reference, and the test joins
    // this task before using the handle again.
    waiter.abort();
    notify.notify_one();
    co_return;
  }(notify, waiter));
  ASSERT_TRUE(runtime.block_on(poke.join()).has_value());
  auto waited = runtime.block_on(waiter.join());
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().is_aborted());
  // The notification went back into the permit.
  auto next = runtime.block_on([](Notify& notify) -> asio::awaitable<bool> {
    ManualClock clock;
    // The zero-length sleep turns a lost notification into index 1 and a failed check instead of a
    // hang.
    auto won = co_await (notify.notified() || clock.sleep_for(std::chrono::milliseconds(0)));
    co_return won.index() == 0;
  }(notify));
  EXPECT_TRUE(next);
}

// A wait bounded by a steady timer: what ends it, and that it leaves nothing queued behind.
struct WithinCase {
  char const* name;
  void (*before)(Notify&);  // before the wait starts
  // Null in either hook means that step is skipped.
  void (*during)(Notify&);  // once the wait is queued (none: let the time run out)
  std::chrono::milliseconds limit;
  // The expected return value of `notified_within`: true when a notification ended the wait, false
  // when the limit did.
  bool notified;
};

class NotifiedWithin : public RuntimeTest, public ::testing::WithParamInterface<WithinCase> {};

TEST_P(NotifiedWithin, ends_on_a_notification_or_when_the_time_runs_out) {
  Notify notify;
  auto const& param = GetParam();
  if (param.before) param.before(notify);
  auto waiter =
      runtime_.spawn([](Notify& notify, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
        co_return co_await notify.notified_within(limit);
      }(notify, param.limit));
  // The cases without this hook skip the poll for a queued waiter, since a wait of 0 or 1 ms may
  // be over before the poll could see it.
  if (param.during) {
    ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
    param.during(notify);
  }
  auto result = runtime_.block_on(waiter.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, param.notified);
  EXPECT_EQ(notify.waiter_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifiedWithin,
    ::testing::Values(
        WithinCase{"a_stored_permit", [](Notify& n) { n.notify_one(); }, nullptr,
                   std::chrono::hours(1), true},
        WithinCase{"notify_one", nullptr, [](Notify& n) { n.notify_one(); }, std::chrono::hours(1),
                   true},
        WithinCase{"notify_waiters", nullptr, [](Notify& n) { n.notify_waiters(); },
                   std::chrono::hours(1), true},
        WithinCase{"the_time_runs_out", nullptr, nullptr, std::chrono::milliseconds(1), false},
        WithinCase{"no_time_at_all", nullptr, nullptr, std::chrono::milliseconds(0), false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(NotifyTest, a_bounded_wait_that_ran_out_leaves_a_later_notification_to_the_next_waiter) {
  Notify notify;
  auto wait = [](Notify& notify, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    co_return co_await notify.notified_within(limit);
  };
  // `block_on` returns only after the limit has passed, so the first wait is over before the
  // notification. If it had left an entry behind, that entry would swallow the notification and
  // the second wait would last its full hour.
  EXPECT_FALSE(runtime_.block_on(wait(notify, std::chrono::milliseconds(1))));
  notify.notify_one();  // nobody waits: stored, not given to the ended wait
  EXPECT_TRUE(runtime_.block_on(wait(notify, std::chrono::hours(1))));
}

TEST_F(NotifyTest, a_cancelled_bounded_wait_throws_and_a_crossing_notification_is_not_lost) {
  // One worker: the notification and the cancellation both land before the waiter runs.
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qwithin"});
  Notify notify;
  auto waiter = runtime.spawn([](Notify& notify) -> asio::awaitable<bool> {
    co_return co_await notify.notified_within(std::chrono::hours(1));
  }(notify));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  auto poke = runtime.spawn([](Notify& notify, JoinHandle<bool>& waiter) -> asio::awaitable<void> {
    waiter.abort();
    notify.notify_one();
    co_return;
  }(notify, waiter));
  ASSERT_TRUE(runtime.block_on(poke.join()).has_value());
  auto waited = runtime.block_on(waiter.join());
  // Cancellation surfaces as a join error and not as a false result, which keeps it distinct from
  // running out of time.
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().is_aborted());
  EXPECT_EQ(notify.waiter_count(), 0u);
  auto next = runtime.block_on([](Notify& notify) -> asio::awaitable<bool> {
    // With no permit stored, a zero limit gives false, as the no_time_at_all case shows, so true
    // here means the permit was there.
    co_return co_await notify.notified_within(std::chrono::milliseconds(0));
  }(notify));
  EXPECT_TRUE(next) << "the notification went back into the permit";
}

TEST_F(NotifyTest, a_clock_sleep_ends_early_on_a_notification_on_either_clock) {
  ManualClock manual;
  Notify notify;
  // Taking the base `Clock` lets the same coroutine run on both clocks. The deadline is an
  // absolute time on the clock passed in, hence the `now() +` at the calls.
  auto sleep = [](Clock& clock, Notify& notify,
                  std::chrono::milliseconds deadline) -> asio::awaitable<bool> {
    co_return co_await clock.sleep_until_or_notified(deadline, notify);
  };
  // The manual clock races its own sleep against the notification.
  auto woken = runtime_.spawn(sleep(manual, notify, manual.now() + std::chrono::hours(1)));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  notify.notify_one();
  // Comparing the joined result with a bool also requires that it holds a value, so a failed or
  // aborted task does not pass.
  EXPECT_EQ(runtime_.block_on(woken.join()), true);
  // The earlier `notify_one` was used up by the first sleeper. A leftover permit would end this
  // sleep early with true.
  auto slept = runtime_.spawn(sleep(manual, notify, manual.now() + std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] { return manual.sleeper_count() == 1; }));
  manual.advance(std::chrono::seconds(5));
  EXPECT_EQ(runtime_.block_on(slept.join()), false);
  // The system clock waits on the notification alone, with a timer ending it.
  auto& system = system_clock();
  auto system_woken = runtime_.spawn(sleep(system, notify, system.now() + std::chrono::hours(1)));
  // `notify_waiters` reaches only queued waits, so signalling sooner could leave this one sleeping
  // for an hour.
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  notify.notify_waiters();
  EXPECT_EQ(runtime_.block_on(system_woken.join()), true);
  // The deadline has already been reached when the sleep starts, and `notify_waiters` left no
  // permit, so the result is false.
  EXPECT_FALSE(runtime_.block_on(sleep(system, notify, system.now())));
}

class SemaphoreTest : public RuntimeTest {};

TEST_F(SemaphoreTest, a_large_request_at_the_head_is_not_overtaken) {
  auto semaphore = std::make_shared<Semaphore>(1);
  auto order = std::make_shared<std::vector<int>>();
  // The tasks may run on different workers, so the mutex guards `order`.
  auto order_mutex = std::make_shared<std::mutex>();
  auto acquire = [&](std::size_t count, int id) {
    return runtime_.spawn([](auto semaphore, std::size_t count, int id, auto order,
                             auto order_mutex) -> asio::awaitable<void> {
      co_await semaphore->acquire(count);
      {
        std::lock_guard lock(*order_mutex);
        order->push_back(id);
      }
      // The id is recorded before the permits go back, so the next waiter cannot record its own id
      // first.
      semaphore->release(count);
    }(semaphore, count, id, order, order_mutex));
  };
  auto big = acquire(3, 1);
  // Waiting for the count to reach 1 puts the large request at the head before the small one is
  // spawned.
  ASSERT_TRUE(eventually([&] { return semaphore->waiter_count() == 1; }));
  auto small = acquire(1, 2);
  ASSERT_TRUE(eventually([&] { return semaphore->waiter_count() == 2; }));
  EXPECT_FALSE(semaphore->try_acquire(1)) << "one permit is free, but two waiters queue for it";
  // The permits go from 1 to 3, exactly what the head needs. It takes all 3 and returns them, and
  // only then can the small request take 1.
  semaphore->release(2);
  ASSERT_TRUE(runtime_.block_on(big.join()).has_value());
  ASSERT_TRUE(runtime_.block_on(small.join()).has_value());
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
  // Both tasks gave back what they took, so the total is the initial 1 plus the 2 added.
  EXPECT_EQ(semaphore->available(), 3u);
}

TEST_F(SemaphoreTest, cancelling_the_head_waiter_serves_the_ones_behind_it) {
  auto semaphore = std::make_shared<Semaphore>(1);
  // Five permits are never available here, so this request stays at the head and holds up the
  // smaller one, although one permit is free.
  auto big = runtime_.spawn(
      [](auto semaphore) -> asio::awaitable<void> { co_await semaphore->acquire(5); }(semaphore));
  ASSERT_TRUE(eventually([&] { return semaphore->waiter_count() == 1; }));
  auto small = runtime_.spawn(
      [](auto semaphore) -> asio::awaitable<void> { co_await semaphore->acquire(1); }(semaphore));
  ASSERT_TRUE(eventually([&] { return semaphore->waiter_count() == 2; }));
  // No `release` follows: removing the head must by itself hand the free permit to the next
  // waiter, or the join of `small` would hang.
  big.abort();
  EXPECT_FALSE(runtime_.block_on(big.join()).has_value());
  ASSERT_TRUE(runtime_.block_on(small.join()).has_value());
  // The small task keeps its permit, so 1 minus 1 leaves 0; the aborted request took nothing.
  EXPECT_EQ(semaphore->available(), 0u);
  EXPECT_EQ(semaphore->waiter_count(), 0u);
}

}  // namespace
}  // namespace quillop::runtime
