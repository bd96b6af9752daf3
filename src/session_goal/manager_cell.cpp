/*
 * Carries the manager through a watch channel that starts at null: waiters loop on it until the
 * value is non-null or the sender is gone.
 */
#include "session_goal/manager_cell.hpp"

namespace quillop::session_goal {

SessionGoalManagerCell::SessionGoalManagerCell()
    : SessionGoalManagerCell(runtime::watch<std::shared_ptr<SessionGoalManager>>(nullptr)) {}

SessionGoalManagerCell::SessionGoalManagerCell(Channel channel)
    : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

void SessionGoalManagerCell::publish(std::shared_ptr<SessionGoalManager> manager) {
  std::lock_guard lock(mutex_);
  // Checked under the mutex, so the second of two racing publishers sees the first's manager and
  // returns.
  if (!sender_ || *receiver_.borrow()) return;
  sender_->send(std::move(manager));
}

std::shared_ptr<SessionGoalManager> SessionGoalManagerCell::try_get() const {
  return *receiver_.borrow();
}

boost::asio::awaitable<std::shared_ptr<SessionGoalManager>> SessionGoalManagerCell::get() const {
  auto receiver = receiver_;
  for (;;) {
    if (auto manager = *receiver.borrow_and_update()) co_return manager;
    auto changed = co_await receiver.changed();
    // The channel ended: a manager published just before the close is still returned, otherwise
    // null.
    if (!changed) co_return *receiver.borrow();
  }
}

void SessionGoalManagerCell::close() {
  // Keeps the sender from being destroyed while `publish` is using it.
  std::lock_guard lock(mutex_);
  sender_.reset();
}

}  // namespace quillop::session_goal
