#include "framework/outflow.hpp"

namespace quillop::framework {

void Outflow::congest() {
  std::lock_guard lock(mutex_);
  sender_.send(congested_.fetch_add(1, std::memory_order_acq_rel) + 1);
}

void Outflow::relieve() {
  std::lock_guard lock(mutex_);
  sender_.send(congested_.fetch_sub(1, std::memory_order_acq_rel) - 1);
}

boost::asio::awaitable<void> Outflow::room() {
  if (congested() == 0) co_return;
  auto receiver = sender_.subscribe();
  // The value is marked seen before each wait, so a change between the look and the wait
  // still ends it.
  for (;;) {
    if (*receiver.borrow_and_update() == 0) co_return;
    if (!co_await receiver.changed()) co_return;
  }
}

}  // namespace quillop::framework
