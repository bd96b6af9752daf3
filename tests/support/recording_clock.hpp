#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace quillop::test_support {

// The manual clock, recording how long each coroutine sleep was asked to last, so that tests
// can see the slices of a wait.
class RecordingClock final : public runtime::Clock {
 public:
  explicit RecordingClock(runtime::ManualClock& clock) : clock_(clock) {}
  std::chrono::milliseconds now() const override { return clock_.now(); }
  std::chrono::milliseconds system_now() const override { return clock_.system_now(); }
  boost::asio::awaitable<void> sleep_until(std::chrono::milliseconds deadline) override;
  void block_until(std::chrono::milliseconds deadline) override { clock_.block_until(deadline); }

  // The durations asked for so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  runtime::ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;  // guarded by mutex_
};

}  // namespace quillop::test_support
