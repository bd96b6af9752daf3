#include "session_goal/wake_lock.hpp"

namespace quillop::session_goal {

class RecordedWakeLock::Guard final : public WakeLockGuard {
 public:
  explicit Guard(std::shared_ptr<RecordedWakeLock> owner) : owner_(std::move(owner)) {}
  ~Guard() override {
    std::lock_guard lock(owner_->mutex_);
    --owner_->held_;
  }

 private:
  std::shared_ptr<RecordedWakeLock> owner_;
};

std::expected<std::unique_ptr<WakeLockGuard>, std::string> RecordedWakeLock::acquire(
    std::string reason) {
  {
    std::lock_guard lock(mutex_);
    reasons_.push_back(std::move(reason));
    ++held_;
  }
  return std::make_unique<Guard>(shared_from_this());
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
