/*
 * Makes a copy of a set of waits with every one multiplied by the same factor and held to at least
 * one millisecond.
 */
#include "managed_codex/timings.hpp"

#include "runtime/clock.hpp"

#include <algorithm>
#include <cmath>

namespace quillop::managed_codex {

Timings Timings::scaled(double factor) const {
  // NaN counts as not finite, so it gives an unchanged copy, as the infinities, zero and negative
  // factors do.
  if (!std::isfinite(factor) || factor <= 0) return *this;
  // A wait of no time at all would turn the polls into busy loops.
  auto const scale = [factor](std::chrono::milliseconds value) {
    // At a factor of 0.001 the 100 ms capture poll still waits 1 ms.
    return std::max(runtime::scaled(value, factor), std::chrono::milliseconds(1));
  };
  // A field without a line here would silently keep its default and ignore the factor.
  return Timings{
      .status_timeout = scale(status_timeout),
      .logout_timeout = scale(logout_timeout),
      .login_timeout = scale(login_timeout),
      .capture_poll = scale(capture_poll),
      .login_watch_poll = scale(login_watch_poll),
      .login_start_wait = scale(login_start_wait),
      .download_state_fresh_for = scale(download_state_fresh_for),
      .install_lock_timeout = scale(install_lock_timeout),
      .install_lock_stale = scale(install_lock_stale),
      .install_lock_poll = scale(install_lock_poll),
      .download_connect_timeout = scale(download_connect_timeout),
      .configured_attempt = scale(configured_attempt),
      .direct_attempt = scale(direct_attempt),
      .progress_interval = scale(progress_interval),
  };
}

}  // namespace quillop::managed_codex
