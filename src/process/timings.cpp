#include "process/timings.hpp"

namespace quillop::process {
Timings Timings::scaled(double factor) const {
  if (!(factor > 0)) return *this;
  return Timings{
      .leader_exit_grace = runtime::scaled(leader_exit_grace, factor),
      .termination_grace = runtime::scaled(termination_grace, factor),
      .termination_poll = runtime::scaled(termination_poll, factor),
      .kill_pass_deadline = runtime::scaled(kill_pass_deadline, factor),
      .kill_pass_poll = runtime::scaled(kill_pass_poll, factor),
      .login_shell_deadline = runtime::scaled(login_shell_deadline, factor),
      .login_shell_poll = runtime::scaled(login_shell_poll, factor),
  };
}

Timings default_timings() {
  return Timings{};
}

}  // namespace quillop::process
