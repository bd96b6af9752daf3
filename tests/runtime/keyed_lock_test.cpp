/*
 * Checks that a set of keys is locked as one unit, without deadlock, overlap or leftover entries.
 * Keys are sorted by bytes and stripped of duplicates, each one maps to a shared mutex, and the
 * guard keeps those mutexes locked until it is destroyed. Tests look up the same mutexes through
 * locks_for to watch their queues, and such a look-up also drops entries whose mutex nobody owns
 * any more.
 */
#include "runtime/keyed_lock.hpp"

#include "runtime/runtime.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quillop::runtime {
namespace {

namespace asio = boost::asio;
using testing::eventually;

// Goes to the back of the executor's queue and resumes from there, so other tasks get a turn on
// the worker.
asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

constexpr int kRounds = 1000;
constexpr int kKeys = 10;
using HolderCounts = std::array<std::atomic<int>, kKeys>;

// Takes `kRounds` random sets of 1 to 4 of the `kKeys` keys, counting how often a key it
// holds is held by somebody else at the same time.
asio::awaitable<void> take_random_key_sets(KeyedLock& keyed, int seed, std::shared_ptr<HolderCounts> holders,
                                           std::shared_ptr<std::atomic<int>> overlaps) {
  // Seeding with the task's number gives each task the same key sets on every run; only the
  // interleaving varies.
  std::mt19937 random(static_cast<unsigned>(seed));
  for (int round = 0; round < kRounds; ++round) {
    std::uniform_int_distribution<int> how_many(1, 4), which(0, kKeys - 1);
    std::vector<std::string> keys;
    std::vector<int> indexes;
    // Keys are drawn with repeats and in no order, for example 7, 3, 7, and handed over like that,
    // so acquire has to sort them and drop duplicates itself.
    for (int k = how_many(random); k > 0; --k) {
      int index = which(random);
      keys.push_back("key-" + std::to_string(index));
      indexes.push_back(index);
    }
    // The counters need each key once. With 7, 3, 7 the second increment of 7 would find the
    // task's own 1 and report an overlap that never happened.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    auto acquisition = keyed.acquire(std::move(keys));
    auto guard = co_await std::move(acquisition);
    for (int index : indexes)
      if ((*holders)[index].fetch_add(1) != 0) overlaps->fetch_add(1);
    // Suspending now and then while the keys are held lets other tasks run into locks that are
    // taken.
    if (round % 7 == 0) co_await yield();
    // The counts go down while the guard is still alive; after its release the next holder could
    // already be counting.
    for (int index : indexes) (*holders)[index].fetch_sub(1);
  }
}

class KeyedLockTest : public ::testing::Test {
 protected:
  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .blocking_threads = 1, .name = "qkeyed"}};
  KeyedLock keyed_;

  // Hands the guard to the test thread, so a test can hold keys outside any coroutine and choose
  // when to let go.
  KeyedLockGuard acquire(std::vector<std::string> keys) { return runtime_.block_on(keyed_.acquire(std::move(keys))); }
  std::vector<KeyLock> locks_for(std::vector<std::string> keys) {
    return runtime_.block_on(keyed_.locks_for(std::move(keys)));
  }
  std::size_t entries() { return runtime_.block_on(keyed_.entry_count()); }
  // Acquires `keys` in a task of its own, appends `mark` to `order` once held, and holds on
  // until `release` is set.
  JoinHandle<void> spawn_holder(std::vector<std::string> keys, int mark, std::shared_ptr<std::vector<int>> order,
                                std::shared_ptr<std::atomic<bool>> release) {
    return runtime_.spawn([](KeyedLock& keyed, std::vector<std::string> keys, int mark,
                             std::shared_ptr<std::vector<int>> order,
                             std::shared_ptr<std::atomic<bool>> release) -> asio::awaitable<void> {
      auto acquisition = keyed.acquire(std::move(keys));
      auto guard = co_await std::move(acquisition);
      // The vector has no lock of its own. Holders that share a vector must also share a key,
      // which then keeps their writes apart.
      order->push_back(mark);
      while (!release->load()) co_await yield();
    }(keyed_, std::move(keys), mark, std::move(order), std::move(release)));
  }
};

TEST(LockOrder, sorts_by_bytes_and_keeps_each_key_once_as_given) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> expected;
  };
  // The order is by byte value and ignores language rules: "B" is 0x42 and comes before "a" at
  // 0x61, while the accented letter starts with 0xC3 in UTF-8 and so follows "z" at 0x7A.
  std::vector<Case> const cases = {
      {{}, {}},
      {{"b", "a", "b"}, {"a", "b"}},
      {{"ab", "a"}, {"a", "ab"}},
      {{"B", "a"}, {"B", "a"}},
      {{"\u00e9", "z"}, {"z", "\u00e9"}},
      {{"a", " a", "a "}, {" a", "a", "a "}},
      {{"", "a", ""}, {"", "a"}},
  };
  for (auto const& c : cases) EXPECT_EQ(lock_order(c.keys), c.expected);
}

TEST_F(KeyedLockTest, no_keys_give_an_empty_guard_at_once) {
  // With "s1" held, the empty request shows that it waits for nobody.
  auto held = acquire({"s1"});
  EXPECT_TRUE(acquire({}).empty());
}

TEST_F(KeyedLockTest, keys_are_locked_as_given) {
  auto const spaced = locks_for({" a ", "a", "", "a"});
  ASSERT_EQ(spaced.size(), 3u);
  EXPECT_NE(spaced[0], spaced[1]);
  EXPECT_NE(spaced[1], spaced[2]);
  EXPECT_NE(spaced[0], spaced[2]);
  // The earlier result still owns its mutexes, so this look-up must find the same one for "a" and
  // not create another.
  auto const plain = locks_for({"a"});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], spaced[2]) << "in byte order \"\" < \" a \" < \"a\"";
  // Looking locks up does not take them, so acquire gets the empty key although a mutex for it is
  // still referenced above.
  EXPECT_EQ(acquire({"", " "}).size(), 2u);
}

TEST_F(KeyedLockTest, opposite_key_orders_both_finish) {
  for (int round = 0; round < 50; ++round) {
    auto order = std::make_shared<std::vector<int>>();
    // Set from the start, so each holder lets go as soon as it has both keys. Without a common
    // order, one task could hold "a" while the other holds "b", each waiting for the other.
    auto release = std::make_shared<std::atomic<bool>>(true);
    auto one = spawn_holder({"a", "b"}, 1, order, release);
    auto two = spawn_holder({"b", "a"}, 2, order, release);
    EXPECT_TRUE(runtime_.block_on(one.join()).has_value());
    EXPECT_TRUE(runtime_.block_on(two.join()).has_value());
  }
}

TEST_F(KeyedLockTest, waiters_resume_in_arrival_order_when_the_holder_lets_go) {
  auto order = std::make_shared<std::vector<int>>();
  // The optional lets the test release the key at a chosen moment with reset.
  std::optional<KeyedLockGuard> held = acquire({"s1"});
  auto locks = locks_for({"s1"});
  auto const& lock = locks.front();
  auto release = std::make_shared<std::atomic<bool>>(true);
  auto second = spawn_holder({"s1"}, 2, order, release);
  // The second holder must be in the queue before the third is spawned, or their arrival order
  // would be left to the scheduler.
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 1; }));
  auto third = spawn_holder({"s1"}, 3, order, release);
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 2; }));
  EXPECT_TRUE(order->empty());
  held.reset();
  EXPECT_TRUE(runtime_.block_on(second.join()).has_value());
  EXPECT_TRUE(runtime_.block_on(third.join()).has_value());
  EXPECT_EQ(*order, (std::vector<int>{2, 3}));
}

TEST_F(KeyedLockTest, a_waiter_keeps_the_lock_alive_for_later_arrivals) {
  std::optional<KeyedLockGuard> held = acquire({"s1"});
  auto before = locks_for({"s1"}).front();
  auto order = std::make_shared<std::vector<int>>();
  auto release = std::make_shared<std::atomic<bool>>(true);
  auto waiter = spawn_holder({"s1"}, 1, order, release);
  ASSERT_TRUE(eventually([&] { return before->waiter_count() == 1; }));
  // Only the holder's guard and the waiter keep the lock now.
  std::weak_ptr<Mutex> seen = before;
  before.reset();
  auto joined = locks_for({"s1"}).front();
  // If the mutex had gone, the weak pointer would give null and the look-up a new mutex, leaving
  // two locks for one key.
  EXPECT_EQ(joined, seen.lock());
  joined.reset();
  held.reset();
  EXPECT_TRUE(runtime_.block_on(waiter.join()).has_value());
}

TEST_F(KeyedLockTest, a_released_key_is_forgotten_and_comes_back_fresh) {
  std::weak_ptr<Mutex> old_lock;
  {
    auto guard = acquire({"s1"});
    old_lock = locks_for({"s1"}).front();
    EXPECT_EQ(entries(), 1u);
  }
  EXPECT_TRUE(old_lock.expired());
  EXPECT_EQ(entries(), 1u);  // stale until the next look-up
  // This look-up drops the stale "s1" entry and adds "other", so the count stays at 1.
  locks_for({"other"});
  EXPECT_EQ(entries(), 1u);  // "other" was stale at once too, but only after this look-up
  locks_for({});
  EXPECT_EQ(entries(), 0u);
  auto again = acquire({"s1"});
  EXPECT_EQ(again.size(), 1u);
}

TEST_F(KeyedLockTest, many_tasks_taking_random_key_sets_never_deadlock_or_overlap) {
  constexpr int kTasks = 64;
  auto holders = std::make_shared<HolderCounts>();
  for (auto& count : *holders) count = 0;
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(runtime_.spawn(take_random_key_sets(keyed_, t, holders, overlaps)));
  for (auto& task : tasks) EXPECT_TRUE(runtime_.block_on(task.join()).has_value());
  EXPECT_EQ(overlaps->load(), 0);
  // An empty look-up adds nothing but still clears the stale entries, so what remains would be a
  // mutex somebody still owns.
  locks_for({});
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace quillop::runtime
