/*
 * Notes the length of each coroutine sleep before handing it to the wrapped clock.
 */
#include "support/recording_clock.hpp"

namespace quillop::test_support {

boost::asio::awaitable<void> RecordingClock::sleep_until(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(mutex_);
    // A deadline already past is recorded as a negative duration.
    sleeps_.push_back(deadline - clock_.now());
  }
  co_await clock_.sleep_until(deadline);
}

std::vector<std::chrono::milliseconds> RecordingClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace quillop::test_support
