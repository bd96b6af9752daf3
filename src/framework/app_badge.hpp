#pragma once

// The unread count on the application's launcher entry, which docks show as a badge. The
// framework keeps the current count and records every change (the headless backend shows
// nothing; `__shell.badge` reads both). A backend that can show the count installs a sink,
// which then receives each change. Thread-safe; the sink runs on the changing thread,
// outside the lock.

#include "framework/recorded_plugins.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quillop::framework {

class AppBadge {
 public:
  using Sink = std::function<void(std::optional<std::uint32_t> count)>;

  // Shows `count`; none or 0 removes the badge.
  void set_count(std::optional<std::uint32_t> count);
  // The count shown now; none when there is no badge.
  std::optional<std::uint32_t> count() const;
  RequestRecord const& record() const { return record_; }
  // Receives the current count at once, then every change.
  void set_sink(Sink sink);

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> count_;
  Sink sink_;
  RequestRecord record_;
};

}  // namespace quillop::framework
