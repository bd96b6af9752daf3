#pragma once

// The wake lock a goal turn holds so that the machine does not fall into idle sleep while the
// turn runs: a narrow interface. The application gives the goals `SystemWakeLock` (one
// logind inhibition per turn, taken on the blocking pool); `RecordedWakeLock` only records
// what it was asked, for the goals' own tests.
//
// Thread-safety: `acquire` may be awaited from any task at once; guards may be dropped on any
// thread, and several may be held at once.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillop::runtime {
class Runtime;
}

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
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<WakeLockGuard>, std::string>> acquire(
      std::string reason) = 0;
};

// One idle-sleep inhibition per guard, taken on `runtime`'s blocking pool (which must outlive
// the lock); the guard's drop lets it go.
class SystemWakeLock final : public WakeLock {
 public:
  explicit SystemWakeLock(runtime::Runtime& runtime) : runtime_(runtime) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<WakeLockGuard>, std::string>> acquire(
      std::string reason) override;

 private:
  runtime::Runtime& runtime_;
};

// Takes nothing; records each reason and how many guards are held.
class RecordedWakeLock final : public WakeLock,
                               public std::enable_shared_from_this<RecordedWakeLock> {
 public:
  boost::asio::awaitable<std::expected<std::unique_ptr<WakeLockGuard>, std::string>> acquire(
      std::string reason) override;
  std::vector<std::string> reasons() const;
  std::size_t held() const;

 private:
  class Guard;
  mutable std::mutex mutex_;
  std::vector<std::string> reasons_;  // guarded by mutex_
  std::size_t held_ = 0;              // guarded by mutex_
};

}  // namespace quillop::session_goal
