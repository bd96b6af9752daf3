#include "session_sidecar/lifecycle_locks.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// g++ 12 misreads the frame allocation of coroutines that await other coroutines and warns
// of a new/delete mismatch that is not there (Asio's frames pair their own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillop::session_sidecar::keyed_lifecycle {
namespace {

namespace asio = boost::asio;
using runtime::JoinHandle;
using runtime::Runtime;
using runtime::RuntimeOptions;

bool eventually(std::function<bool()> const& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

constexpr int kRounds = 1000;
constexpr int kKeys = 10;
using HolderCounts = std::array<std::atomic<int>, kKeys>;

// Takes `kRounds` random sets of 1 to 4 of the `kKeys` keys, counting how often a key it
// holds is held by somebody else at the same time.
asio::awaitable<void> take_random_key_sets(KeyedLifecycleRegistry& registry, int seed,
                                           std::shared_ptr<HolderCounts> holders,
                                           std::shared_ptr<std::atomic<int>> overlaps) {
  std::mt19937 random(static_cast<unsigned>(seed));
  for (int round = 0; round < kRounds; ++round) {
    std::uniform_int_distribution<int> how_many(1, 4), which(0, kKeys - 1);
    std::vector<std::string> keys;
    std::vector<int> indexes;
    for (int k = how_many(random); k > 0; --k) {
      int index = which(random);
      keys.push_back("session-" + std::to_string(index));
      indexes.push_back(index);
    }
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    auto acquisition = registry.acquire(std::move(keys));
    auto guard = co_await std::move(acquisition);
    for (int index : indexes)
      if ((*holders)[index].fetch_add(1) != 0) overlaps->fetch_add(1);
    if (round % 7 == 0) co_await yield();
    for (int index : indexes) (*holders)[index].fetch_sub(1);
  }
}

class KeyedLifecycleTest : public ::testing::Test {
 protected:
  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .blocking_threads = 1, .name = "qkeyed"}};
  KeyedLifecycleRegistry registry_;

  KeyedLifecycleGuard acquire(std::vector<std::string> keys) {
    return runtime_.block_on(registry_.acquire(std::move(keys)));
  }
  size_t entries() { return runtime_.block_on(registry_.entry_count()); }
  // Acquires `keys` in a task of its own, appends `mark` to `order` once held, and holds on
  // until `release` is set.
  JoinHandle<void> spawn_holder(std::vector<std::string> keys, int mark,
                                std::shared_ptr<std::vector<int>> order,
                                std::shared_ptr<std::atomic<bool>> release) {
    return runtime_.spawn([](KeyedLifecycleRegistry& registry, std::vector<std::string> keys,
                             int mark, std::shared_ptr<std::vector<int>> order,
                             std::shared_ptr<std::atomic<bool>> release) -> asio::awaitable<void> {
      auto acquisition = registry.acquire(std::move(keys));
      auto guard = co_await std::move(acquisition);
      order->push_back(mark);
      while (!release->load()) co_await yield();
    }(registry_, std::move(keys), mark, std::move(order), std::move(release)));
  }
};

TEST(KeyNormalization, trims_drops_empty_sorts_by_bytes_and_deduplicates) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> expected;
  };
  std::vector<Case> const cases = {
      {{}, {}},
      {{"", "  ", "\t\u3000"}, {}},
      {{" a ", "a"}, {"a"}},
      {{"b", "a", "b"}, {"a", "b"}},
      {{"ab", "a"}, {"a", "ab"}},
      {{"B", "a"}, {"B", "a"}},
      {{"\u00e9", "z"}, {"z", "\u00e9"}},
  };
  for (auto const& c : cases) EXPECT_EQ(normalize_keys(c.keys), c.expected);
}

TEST_F(KeyedLifecycleTest, keys_that_name_nothing_give_an_empty_guard_at_once) {
  auto held = acquire({"s1"});
  EXPECT_TRUE(acquire({}).empty());
  EXPECT_TRUE(acquire({" ", ""}).empty());
}

TEST_F(KeyedLifecycleTest, a_key_with_blanks_and_without_name_one_lock) {
  auto first = runtime_.block_on(registry_.locks_for({" a ", "b", "a"}));
  auto second = runtime_.block_on(registry_.locks_for({"a"}));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], second[0]);
  EXPECT_NE(first[0], first[1]);
}

TEST_F(KeyedLifecycleTest, opposite_key_orders_both_finish) {
  for (int round = 0; round < 50; ++round) {
    auto order = std::make_shared<std::vector<int>>();
    auto release = std::make_shared<std::atomic<bool>>(true);
    auto one = spawn_holder({"a", "b"}, 1, order, release);
    auto two = spawn_holder({"b", "a"}, 2, order, release);
    EXPECT_TRUE(runtime_.block_on(one.join()).has_value());
    EXPECT_TRUE(runtime_.block_on(two.join()).has_value());
  }
}

TEST_F(KeyedLifecycleTest, waiters_resume_in_arrival_order_when_the_holder_lets_go) {
  auto order = std::make_shared<std::vector<int>>();
  std::optional<KeyedLifecycleGuard> held = acquire({"s1"});
  auto locks = runtime_.block_on(registry_.locks_for({"s1"}));
  auto const& lock = locks.front();
  auto release = std::make_shared<std::atomic<bool>>(true);
  auto second = spawn_holder({"s1"}, 2, order, release);
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 1; }));
  auto third = spawn_holder({"s1"}, 3, order, release);
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 2; }));
  EXPECT_TRUE(order->empty());
  held.reset();
  EXPECT_TRUE(runtime_.block_on(second.join()).has_value());
  EXPECT_TRUE(runtime_.block_on(third.join()).has_value());
  EXPECT_EQ(*order, (std::vector<int>{2, 3}));
}

TEST_F(KeyedLifecycleTest, a_waiter_keeps_the_lock_alive_for_later_arrivals) {
  std::optional<KeyedLifecycleGuard> held = acquire({"s1"});
  auto before = runtime_.block_on(registry_.locks_for({"s1"})).front();
  auto order = std::make_shared<std::vector<int>>();
  auto release = std::make_shared<std::atomic<bool>>(true);
  auto waiter = spawn_holder({"s1"}, 1, order, release);
  ASSERT_TRUE(eventually([&] { return before->waiter_count() == 1; }));
  // Only the holder's guard and the waiter keep the lock now.
  std::weak_ptr<runtime::Mutex> seen = before;
  before.reset();
  auto joined = runtime_.block_on(registry_.locks_for({"s1"})).front();
  EXPECT_EQ(joined, seen.lock());
  joined.reset();
  held.reset();
  EXPECT_TRUE(runtime_.block_on(waiter.join()).has_value());
}

TEST_F(KeyedLifecycleTest, a_released_key_is_forgotten_and_comes_back_fresh) {
  std::weak_ptr<runtime::Mutex> old_lock;
  {
    auto guard = acquire({"s1"});
    old_lock = runtime_.block_on(registry_.locks_for({"s1"})).front();
    EXPECT_EQ(entries(), 1u);
  }
  EXPECT_TRUE(old_lock.expired());
  EXPECT_EQ(entries(), 1u);  // stale until the next look-up
  runtime_.block_on(registry_.locks_for({"other"}));
  EXPECT_EQ(entries(), 1u);  // "other" was stale at once too, but only after this look-up
  runtime_.block_on(registry_.locks_for({}));
  EXPECT_EQ(entries(), 0u);
  auto again = acquire({"s1"});
  EXPECT_EQ(again.size(), 1u);
}

TEST_F(KeyedLifecycleTest, the_same_text_in_two_registries_names_two_locks) {
  auto session = runtime_.block_on(session_lifecycle_locks().acquire({"x"}));
  auto task = runtime_.block_on(task_control_lifecycles().acquire({"x"}));
  EXPECT_EQ(session.size(), 1u);
  EXPECT_EQ(task.size(), 1u);
}

TEST_F(KeyedLifecycleTest, many_tasks_taking_random_key_sets_never_deadlock_or_overlap) {
  constexpr int kTasks = 64;
  auto holders = std::make_shared<HolderCounts>();
  for (auto& count : *holders) count = 0;
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime_.spawn(take_random_key_sets(registry_, t, holders, overlaps)));
  }
  for (auto& task : tasks) EXPECT_TRUE(runtime_.block_on(task.join()).has_value());
  EXPECT_EQ(overlaps->load(), 0);
  runtime_.block_on(registry_.locks_for({}));
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace quillop::session_sidecar::keyed_lifecycle
