#include "process/timings.hpp"

namespace quillop::process {
namespace {

std::chrono::nanoseconds scaled_bound(std::chrono::nanoseconds value, double factor) {
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(value.count()) * factor));
}

}  // namespace

Timings Timings::scaled(double factor) const {
  if (!(factor > 0)) return *this;
  return Timings{
      .leader_exit_grace = scaled_bound(leader_exit_grace, factor),
      .termination_grace = scaled_bound(termination_grace, factor),
      .termination_poll = scaled_bound(termination_poll, factor),
      .kill_pass_deadline = scaled_bound(kill_pass_deadline, factor),
      .kill_pass_poll = scaled_bound(kill_pass_poll, factor),
      .login_shell_deadline = scaled_bound(login_shell_deadline, factor),
      .login_shell_poll = scaled_bound(login_shell_poll, factor),
  };
}

Timings default_timings() {
  return Timings{};
}

}  // namespace quillop::process
