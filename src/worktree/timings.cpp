/*
 * Scales a set of time bounds by returning a changed copy; the object it is called on keeps its
 * values.
 */
#include "worktree/timings.hpp"

namespace quillop::worktree {

Timings Timings::scaled(double factor) const {
  // The negated test also catches NaN, for which `factor <= 0` would be false.
  if (!(factor > 0)) return *this;
  auto scale = [factor](std::chrono::nanoseconds value) {
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(value.count()) * factor));
  };
  Timings out = *this;
  out.git_deadline = scale(git_deadline);
  out.git_poll = scale(git_poll);
  out.process = process.scaled(factor);
  return out;
}

}  // namespace quillop::worktree
