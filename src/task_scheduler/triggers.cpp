/*
 * Stands in for a real trigger store by keeping nothing at all: reads answer the empty state,
 * settling, cancelling and writing succeed without effect, and binding is the one call that fails.
 */
#include "task_scheduler/triggers.hpp"

namespace quillop::task_scheduler {

namespace {

// Tasks that never had a detector run: no state file, nothing pending, nothing to write.
class IdleTriggerStates final : public TriggerStates {
 public:
  boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> read(
      std::string) override {
    co_return TriggerRuntimeState{};
  }

  boost::asio::awaitable<std::expected<PendingActivation, std::string>> bind_pending(
      std::string, std::string event_id, std::string) override {
    // Binding has to hand back an activation and there is none, so every id is refused, with the
    // error text the interface gives for a missing one.
    co_return std::unexpected("pending Activation Event not found: " + event_id);
  }

  boost::asio::awaitable<std::expected<void, std::string>> settle_pending(std::string,
                                                                          std::string) override {
    co_return std::expected<void, std::string>();
  }

  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending(std::string) override {
    co_return std::expected<void, std::string>();
  }

  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  read_state(std::string) override {
    co_return task_trigger::TaskTriggerRuntimeState{};
  }

  boost::asio::awaitable<std::expected<void, std::string>> write_state(
      std::string, task_trigger::TaskTriggerRuntimeState) override {
    // The record is dropped, so a later read_state still answers the empty state.
    co_return std::expected<void, std::string>();
  }
};

}  // namespace

std::shared_ptr<TriggerStates> idle_trigger_states() {
  return std::make_shared<IdleTriggerStates>();
}

}  // namespace quillop::task_scheduler
