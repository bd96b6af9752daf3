#include "app/exit_watchdog.hpp"

#include <pthread.h>

namespace quillop::app {

ExitWatchdog::ExitWatchdog(runtime::Clock& clock, std::chrono::milliseconds budget, Expiry expiry) {
  auto const deadline = clock.now() + budget;
  thread_ = std::jthread([this, &clock, deadline, expiry = std::move(expiry)](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "exit-watchdog");
    if (!clock.block_until_or_stopped(deadline, stop)) return;
    {
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::watching) return;
      phase_ = Phase::expiring;
    }
    expiry();
    std::lock_guard lock(mutex_);
    phase_ = Phase::expired;
    expired_.notify_all();
  });
}

ExitWatchdog::~ExitWatchdog() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::watching) phase_ = Phase::finished;
  }
  thread_.request_stop();
}

bool ExitWatchdog::finish() {
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::watching || phase_ == Phase::finished) {
    phase_ = Phase::finished;
    lock.unlock();
    thread_.request_stop();
    return true;
  }
  expired_.wait(lock, [this] { return phase_ == Phase::expired; });
  return false;
}

}  // namespace quillop::app
