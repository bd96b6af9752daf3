#include "runtime/wait_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime_test_support.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/semaphore.hpp"

namespace quillop::runtime::wait_list_tests {

namespace asio = boost::asio;
using testing::eventually;

// A primitive two waiters queue on, with what the first waiter passes on once it has what it
// waited for (so that the second always gets its turn, whichever way the race goes).
class Contended {
 public:
  virtual ~Contended() = default;
  // Takes the primitive, so that the waiters queue.
  virtual void hold() = 0;
  virtual void release() = 0;
  virtual asio::awaitable<void> take_and_pass_on() = 0;
  virtual asio::awaitable<void> take() = 0;
  virtual std::size_t waiters() const = 0;
  // Nothing held, nothing queued: what was granted came back in full.
  virtual bool settled() const = 0;
};

class ContendedMutex final : public Contended {
 public:
  void hold() override { holder_ = mutex_.try_lock(); }
  void release() override { holder_.reset(); }
  asio::awaitable<void> take_and_pass_on() override { auto guard = co_await mutex_.lock(); }
  asio::awaitable<void> take() override { auto guard = co_await mutex_.lock(); }
  std::size_t waiters() const override { return mutex_.waiter_count(); }
  bool settled() const override { return !mutex_.is_locked() && mutex_.waiter_count() == 0; }

 private:
  Mutex mutex_;
  std::optional<MutexGuard> holder_;
};

class ContendedWriteLock final : public Contended {
 public:
  void hold() override { holder_ = lock_.try_write(); }
  void release() override { holder_.reset(); }
  asio::awaitable<void> take_and_pass_on() override { auto guard = co_await lock_.write(); }
  asio::awaitable<void> take() override { auto guard = co_await lock_.write(); }
  std::size_t waiters() const override { return lock_.waiter_count(); }
  bool settled() const override { return !lock_.is_write_locked() && lock_.waiter_count() == 0; }

 private:
  RwLock lock_;
  std::optional<RwLockGuard> holder_;
};

class ContendedSemaphore final : public Contended {
 public:
  void hold() override {}
  void release() override { semaphore_.release(1); }
  asio::awaitable<void> take_and_pass_on() override {
    co_await semaphore_.acquire(1);
    semaphore_.release(1);
  }
  asio::awaitable<void> take() override {
    co_await semaphore_.acquire(1);
    semaphore_.release(1);
  }
  std::size_t waiters() const override { return semaphore_.waiter_count(); }
  bool settled() const override { return semaphore_.available() == 1 && semaphore_.waiter_count() == 0; }

 private:
  Semaphore semaphore_{0};
};

// `bounded`: the waits are Notify's timer-bounded ones, whose node the waiting frame queues
// itself; the bound is far off, so only the notification or the abort ends them.
class ContendedNotify final : public Contended {
 public:
  explicit ContendedNotify(bool bounded) : bounded_(bounded) {}
  void hold() override {}
  void release() override { notify_.notify_one(); }
  asio::awaitable<void> take_and_pass_on() override {
    co_await wait();
    notify_.notify_one();
  }
  asio::awaitable<void> take() override { co_await wait(); }
  std::size_t waiters() const override { return notify_.waiter_count(); }
  bool settled() const override { return notify_.waiter_count() == 0; }

 private:
  asio::awaitable<void> wait() {
    bool notified = true;
    if (bounded_)
      notified = co_await notify_.notified_within(std::chrono::hours(1));
    else
      co_await notify_.notified();
    if (!notified) throw std::runtime_error("the bound ran out");
  }

  bool bounded_;
  Notify notify_;
};

struct RaceCase {
  char const* name;
  std::unique_ptr<Contended> (*make)();
};

class WaitAbortedWhileWoken : public ::testing::TestWithParam<RaceCase> {};

// The first of two queued waiters is aborted from one thread while another thread hands it
// what it waits for, on four workers, round after round. However the two cross, the waiter's
// node (in its frame) is never touched after the frame has gone, the waiter either took the
// grant and ran on or was aborted without running on, and the grant reaches the next waiter.
TEST_P(WaitAbortedWhileWoken, the_grant_reaches_the_next_waiter_and_the_node_goes_with_its_frame) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1, .name = "qwoken"});
  int took = 0;
  int aborted = 0;
  for (int round = 0; round < 200; ++round) {
    auto contended = std::shared_ptr<Contended>(GetParam().make());
    contended->hold();
    auto ran_on = std::make_shared<std::atomic<bool>>(false);
    auto victim = runtime.spawn([](std::shared_ptr<Contended> contended, auto ran_on) -> asio::awaitable<void> {
      co_await contended->take_and_pass_on();
      *ran_on = true;
    }(contended, ran_on));
    ASSERT_TRUE(eventually([&] { return contended->waiters() == 1; }));
    auto next = runtime.spawn([](std::shared_ptr<Contended> contended) -> asio::awaitable<void> {
      co_await contended->take();
    }(contended));
    ASSERT_TRUE(eventually([&] { return contended->waiters() == 2; }));

    // The release runs on a worker as the abort comes from this thread.
    auto go = std::make_shared<std::atomic<bool>>(false);
    auto releaser = runtime.spawn([](std::shared_ptr<Contended> contended, auto go) -> asio::awaitable<void> {
      while (!go->load()) std::this_thread::yield();
      contended->release();
      co_return;
    }(contended, go));
    *go = true;
    victim.abort();

    ASSERT_TRUE(runtime.block_on(releaser.join()).has_value());
    auto waited = runtime.block_on(victim.join());
    if (waited) {
      EXPECT_TRUE(*ran_on);
      ++took;
    } else {
      EXPECT_TRUE(waited.error().is_aborted()) << waited.error().message;
      EXPECT_FALSE(*ran_on);
      ++aborted;
    }
    auto next_waited = runtime.block_on(next.join());
    ASSERT_TRUE(next_waited.has_value()) << GetParam().name << " round " << round << ": " << next_waited.error().message;
    EXPECT_TRUE(contended->settled()) << GetParam().name << " round " << round;
  }
  EXPECT_EQ(took + aborted, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitAbortedWhileWoken,
    ::testing::Values(RaceCase{"mutex", [] { return std::unique_ptr<Contended>(new ContendedMutex); }},
                      RaceCase{"write_lock", [] { return std::unique_ptr<Contended>(new ContendedWriteLock); }},
                      RaceCase{"semaphore", [] { return std::unique_ptr<Contended>(new ContendedSemaphore); }},
                      RaceCase{"notify", [] { return std::unique_ptr<Contended>(new ContendedNotify(false)); }},
                      RaceCase{"bounded_notify", [] { return std::unique_ptr<Contended>(new ContendedNotify(true)); }}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace quillop::runtime::wait_list_tests
