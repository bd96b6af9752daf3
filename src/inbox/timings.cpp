#include "inbox/timings.hpp"

#include <cstdint>

namespace quillop::inbox {

namespace {

std::chrono::nanoseconds scaled_by(std::chrono::nanoseconds value, double scale) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(value.count()) * scale));
}

}  // namespace

Timings Timings::scaled(double scale) const {
  if (!(scale > 0)) return *this;
  return Timings{
      .delivery_timeout = scaled_by(delivery_timeout, scale),
      .watch_attempt_timeout = scaled_by(watch_attempt_timeout, scale),
      .watch_startup_window = scaled_by(watch_startup_window, scale),
      .watch_retry_pause = scaled_by(watch_retry_pause, scale),
  };
}

}  // namespace quillop::inbox
