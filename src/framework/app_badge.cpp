/*
 * Setting the count and installing a sink both copy what they need under the mutex and call out
 * after releasing it, so a sink may call back into this object without deadlocking.
 */
#include "framework/app_badge.hpp"

#include <string>

namespace quillop::framework {

void AppBadge::set_count(std::optional<std::uint32_t> count) {
  // 0 becomes none before it is stored, so the record gets an empty string and no sink sees 0.
  if (count == 0u) count.reset();
  Sink sink;
  {
    std::lock_guard lock(mutex_);
    count_ = count;
    sink = sink_;
  }
  record_.add({"count", count ? std::to_string(*count) : std::string()});
  if (sink) sink(count);
}

std::optional<std::uint32_t> AppBadge::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void AppBadge::set_sink(Sink sink) {
  std::optional<std::uint32_t> current;
  {
    std::lock_guard lock(mutex_);
    sink_ = sink;
    current = count_;
  }
  if (sink) sink(current);
}

}  // namespace quillop::framework
