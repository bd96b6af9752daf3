#pragma once

// The wake lock a goal turn holds so that the machine does not fall into idle sleep while the
// turn runs: a narrow interface, so that the desktop integration can take a real power
// inhibition later. Until then `RecordedWakeLock` only records what it was asked.
//
// Thread-safety: `acquire` may be called from any task at once; guards may be dropped on any
// thread, and several may be held at once.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillop::session_goal {

// Held while the machine must stay awake; dropping it lets go.
class WakeLockGuard {
 public:
  virtual ~WakeLockGuard() = default;
};

class WakeLock {
 public:
  virtual ~WakeLock() = default;
  // The guard, or why the lock could not be taken (the turn then goes on without it).
  virtual std::expected<std::unique_ptr<WakeLockGuard>, std::string> acquire(
      std::string reason) = 0;
};

// Takes nothing; records each reason and how many guards are held.
class RecordedWakeLock final : public WakeLock,
                               public std::enable_shared_from_this<RecordedWakeLock> {
 public:
  std::expected<std::unique_ptr<WakeLockGuard>, std::string> acquire(std::string reason) override;
  std::vector<std::string> reasons() const;
  std::size_t held() const;

 private:
  class Guard;
  mutable std::mutex mutex_;
  std::vector<std::string> reasons_;  // guarded by mutex_
  std::size_t held_ = 0;              // guarded by mutex_
};

}  // namespace quillop::session_goal
