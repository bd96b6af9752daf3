/*
 * Hands out wake locks as owned guards, so a lock lasts as long as its guard object. The system
 * form makes the platform call on a blocking thread; the recorded form only updates a list and a
 * count under one mutex.
 */
#include "session_goal/wake_lock.hpp"

#include "runtime/runtime.hpp"
#include "wake_lock/platform.hpp"

#include <optional>

namespace quillop::session_goal {

class RecordedWakeLock::Guard final : public WakeLockGuard {
 public:
  // Shared ownership keeps the lock object, and so its mutex, alive until the last guard is gone.
  explicit Guard(std::shared_ptr<RecordedWakeLock> owner) : owner_(std::move(owner)) {}
  ~Guard() override {
    std::lock_guard lock(owner_->mutex_);
    --owner_->held_;
  }

 private:
  std::shared_ptr<RecordedWakeLock> owner_;
};

// The object must be owned by a `shared_ptr`, or `shared_from_this` throws. Reasons pile up, while
// `held_` falls again as guards go.
boost::asio::awaitable<std::expected<std::unique_ptr<WakeLockGuard>, std::string>> RecordedWakeLock::acquire(
    std::string reason) {
  {
    std::lock_guard lock(mutex_);
    reasons_.push_back(std::move(reason));
    ++held_;
  }
  co_return std::make_unique<Guard>(shared_from_this());
}

namespace {

// Needs no destructor body: destroying `held_` ends the inhibition.
class InhibitionGuard final : public WakeLockGuard {
 public:
  explicit InhibitionGuard(wake_lock::PlatformImpl held) : held_(std::move(held)) {}

 private:
  wake_lock::PlatformImpl held_;
};

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<WakeLockGuard>, std::string>> SystemWakeLock::acquire(
    std::string reason) {
  using Taken = std::expected<std::unique_ptr<WakeLockGuard>, std::string>;
  auto work = runtime_.spawn_blocking([reason = std::move(reason)]() mutable -> Taken {
    auto held = wake_lock::PlatformImpl::acquire(std::move(reason));
    if (!held) return std::unexpected(std::move(held).error());
    return std::make_unique<InhibitionGuard>(std::move(*held));
  });
  co_return co_await std::move(work);
}

std::vector<std::string> RecordedWakeLock::reasons() const {
  std::lock_guard lock(mutex_);
  return reasons_;
}

std::size_t RecordedWakeLock::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace quillop::session_goal
