#include "framework/main_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quillop::framework {

MainLoop::~MainLoop() {
  if (wakeup_fd_ >= 0) ::close(wakeup_fd_);
}

void MainLoop::signal_locked() {
  if (wakeup_fd_ < 0) return;
  std::uint64_t one = 1;
  // A full counter still reads as readable, so a failed write loses no wake-up.
  [[maybe_unused]] auto written = ::write(wakeup_fd_, &one, sizeof one);
}

void MainLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
    attention_.store(true, std::memory_order_release);
    signal_locked();
  }
  // Without a sleeper (the loop busy or watching) this makes no system call.
  wake_.notify_one();
}

void MainLoop::watch_for_work() const {
  if (watch_after_work_ <= std::chrono::microseconds::zero()) return;
  auto const until = std::chrono::steady_clock::now() + watch_after_work_;
  while (!attention_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // lets the sibling hardware thread run while this one waits
#endif
  }
}

void MainLoop::run() {
  bind_main_thread();
  bool after_work = false;
  for (;;) {
    if (after_work) watch_for_work();
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      work = std::move(queue_.front());
      queue_.pop_front();
      attention_.store(stopping_ || !queue_.empty(), std::memory_order_relaxed);
    }
    work();
    after_work = true;
  }
  unbind_main_thread();
}

void MainLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    attention_.store(true, std::memory_order_release);
    signal_locked();
  }
  wake_.notify_all();
}

bool MainLoop::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return main_thread_ == std::this_thread::get_id();
}

int MainLoop::wakeup_descriptor() {
  std::lock_guard lock(mutex_);
  if (wakeup_fd_ < 0) {
    wakeup_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Work queued before the descriptor existed must still wake the toolkit loop.
    if (!queue_.empty() || stopping_) signal_locked();
  }
  return wakeup_fd_;
}

void MainLoop::bind_main_thread() {
  std::lock_guard lock(mutex_);
  main_thread_ = std::this_thread::get_id();
}

void MainLoop::unbind_main_thread() {
  std::lock_guard lock(mutex_);
  main_thread_ = {};
}

bool MainLoop::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    if (wakeup_fd_ >= 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wakeup_fd_, &count, sizeof count);
    }
    batch.swap(queue_);
  }
  for (auto& work : batch) work();
  std::lock_guard lock(mutex_);
  // Work the batch posted is still queued: keep the descriptor readable for the next turn.
  if (!queue_.empty()) signal_locked();
  return !(stopping_ && queue_.empty());
}

}  // namespace quillop::framework
