#include "process/timings.hpp"

#include <atomic>

namespace quillop::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Timings kTimings{
    .leader_exit_grace = milliseconds(500),
    .termination_grace = seconds(5),
    .termination_poll = milliseconds(50),
    .kill_pass_deadline = seconds(3),
    .kill_pass_poll = milliseconds(25),
    .login_shell_deadline = seconds(3),
    .login_shell_poll = milliseconds(50),
};

std::atomic<double> timing_scale{1.0};

std::chrono::nanoseconds scaled(std::chrono::nanoseconds value, double scale) {
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(value.count()) * scale));
}

}  // namespace

Timings timings() {
  double const scale = timing_scale.load(std::memory_order_relaxed);
  return Timings{
      .leader_exit_grace = scaled(kTimings.leader_exit_grace, scale),
      .termination_grace = scaled(kTimings.termination_grace, scale),
      .termination_poll = scaled(kTimings.termination_poll, scale),
      .kill_pass_deadline = scaled(kTimings.kill_pass_deadline, scale),
      .kill_pass_poll = scaled(kTimings.kill_pass_poll, scale),
      .login_shell_deadline = scaled(kTimings.login_shell_deadline, scale),
      .login_shell_poll = scaled(kTimings.login_shell_poll, scale),
  };
}

void set_timing_scale(double scale) {
  if (scale > 0) timing_scale.store(scale, std::memory_order_relaxed);
}

}  // namespace quillop::process
