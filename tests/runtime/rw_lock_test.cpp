/*
 * Checks how RwLock queues and hands over: arrival order between readers and writers, sharing
 * among queued readers, removal of an aborted waiter, and release from another thread. The test
 * thread takes the first guard with a try call, so tasks spawned afterwards have to queue. It
 * polls waiter_count() before each next step, because spawning alone doesn't say when a task has
 * reached the lock. Joining the tasks then makes the shared log and the lock's counters ready to
 * read.
 */
#include "runtime/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "runtime/runtime_test_support.hpp"

namespace quillop::runtime {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::RuntimeTest;

class RwLockTest : public RuntimeTest {};

// Takes the lock as `kind`, records its letter in the shared log, holds until released.
JoinHandle<void> take(Runtime& runtime, std::shared_ptr<RwLock> lock, LockKind kind, std::string letter,
                      std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<std::mutex> log_mutex) {
  // The lambda captures nothing and gets its state as by-value parameters, which live in the
  // coroutine frame; captures would die with the closure at the end of this statement, while the
  // task still runs.
  return runtime.spawn([](auto lock, LockKind kind, std::string letter, auto log, auto log_mutex) -> asio::awaitable<void> {
    // Not `?:` with a co_await in each arm: g++ 12 destroys the chosen guard twice.
    std::optional<RwLockGuard> guard;
    if (kind == LockKind::read)
      guard.emplace(co_await lock->read());
    else
      guard.emplace(co_await lock->write());
    // Taken while the RwLock guard is still held, so the log's order is the order in which
    // conflicting holders got the lock. No co_await follows, so the mutex isn't held across a
    // suspension.
    std::lock_guard hold(*log_mutex);
    log->push_back(letter);
  }(std::move(lock), kind, std::move(letter), std::move(log), std::move(log_mutex)));
}

TEST_F(RwLockTest, readers_share_and_a_waiting_writer_blocks_later_readers) {
  auto lock = std::make_shared<RwLock>();
  auto first_reader = lock->try_read();
  ASSERT_TRUE(first_reader);
  // The temporary guard goes at the end of this statement, which leaves first_reader as the one
  // reader counted below.
  EXPECT_TRUE(lock->try_read()) << "readers share while nobody waits";

  auto log = std::make_shared<std::vector<std::string>>();
  auto log_mutex = std::make_shared<std::mutex>();
  auto writer = take(runtime_, lock, LockKind::write, "w", log, log_mutex);
  // The writer must be queued before the reader is spawned, or the workers could queue them the
  // other way round.
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 1; }));
  EXPECT_FALSE(lock->try_read()) << "a reader may not pass a waiting writer";
  auto late_reader = take(runtime_, lock, LockKind::read, "r", log, log_mutex);
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 2; }));
  EXPECT_EQ(lock->reader_count(), 1u);

  first_reader->unlock();
  ASSERT_TRUE(runtime_.block_on(writer.join()).has_value());
  ASSERT_TRUE(runtime_.block_on(late_reader.join()).has_value());
  EXPECT_EQ(*log, (std::vector<std::string>{"w", "r"}));
  EXPECT_EQ(lock->reader_count(), 0u);
  EXPECT_FALSE(lock->is_write_locked());
}

TEST_F(RwLockTest, the_readers_queued_after_a_writer_go_in_together) {
  auto lock = std::make_shared<RwLock>();
  auto writer = lock->try_write();
  ASSERT_TRUE(writer);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  std::vector<JoinHandle<void>> readers;
  for (int index = 0; index < 3; ++index) {
    readers.push_back(runtime_.spawn([](auto lock, auto inside, auto most, auto gate) -> asio::awaitable<void> {
      auto guard = co_await lock->read();
      auto now = ++*inside;
      int seen = most->load();
      // Raises the maximum without losing a concurrent update: with now = 2 and seen = 0, a failed
      // exchange reloads seen as 1 and tries again; if it reloads 3, the loop ends.
      while (now > seen && !most->compare_exchange_weak(seen, now)) {}
      while (!gate->load()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --*inside;
    }(lock, inside, most, gate)));
  }
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 3; }));
  writer->unlock();
  // Readers stay inside until the gate opens, so 3 is reached only if all hold the lock at once;
  // admitted singly, they would leave it at 1. A failure here must not return, since the gate
  // still has to open.
  EXPECT_TRUE(eventually([&] { return most->load() == 3; }));
  *gate = true;
  for (auto& reader : readers) ASSERT_TRUE(runtime_.block_on(reader.join()).has_value());
}

TEST_F(RwLockTest, a_cancelled_waiting_writer_lets_the_readers_behind_it_in) {
  auto lock = std::make_shared<RwLock>();
  auto reader = lock->try_read();
  auto log = std::make_shared<std::vector<std::string>>();
  auto log_mutex = std::make_shared<std::mutex>();
  auto writer = take(runtime_, lock, LockKind::write, "w", log, log_mutex);
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 1; }));
  auto late_reader = take(runtime_, lock, LockKind::read, "r", log, log_mutex);
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 2; }));

  writer.abort();
  auto written = runtime_.block_on(writer.join());
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is_aborted());
  // The reader behind the writer goes in although the first reader still holds the lock.
  ASSERT_TRUE(runtime_.block_on(late_reader.join()).has_value());
  EXPECT_EQ(*log, (std::vector<std::string>{"r"}));
  EXPECT_EQ(lock->reader_count(), 1u);
  reader->unlock();
  EXPECT_TRUE(lock->try_write());
}

TEST_F(RwLockTest, an_owned_write_guard_is_released_on_a_blocking_thread) {
  auto lock = std::make_shared<RwLock>();
  // Capturing by reference works here because the closure lives until block_on returns.
  auto states = runtime_.block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto guard = co_await RwLock::write_owned(lock);
    bool held_during = false;
    auto work = runtime_.spawn_blocking([&held_during, &lock, guard = std::move(guard)]() mutable {
      held_during = lock->is_write_locked();
      guard.unlock();
    });
    // Awaiting the work orders its write to held_during before the read below, and keeps that
    // local alive while the blocking thread uses it.
    co_await std::move(work);
    co_return std::pair{held_during, lock->is_write_locked()};
  }());
  EXPECT_TRUE(states.first);
  EXPECT_FALSE(states.second);
}

}  // namespace
}  // namespace quillop::runtime
