#include "task_scheduler/triggers.hpp"

#include "task_scheduler/executions.hpp"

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
    co_return std::unexpected("pending Activation Event not found: " + event_id);
  }

  boost::asio::awaitable<std::expected<void, std::string>> settle_pending(std::string,
                                                                          std::string) override {
    co_return std::expected<void, std::string>();
  }

  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending(std::string) override {
    co_return std::expected<void, std::string>();
  }

  boost::asio::awaitable<CommandCheckResult> run_command_check(std::shared_ptr<SchedulerCore const>,
                                                               ExecutionClaimGuard guard,
                                                               DetectorExecutionLifecycle lifecycle,
                                                               std::int64_t) override {
    // No detector ran, so its end is confirmed at once: a stop does not wait for it.
    lifecycle.terminated->store(true);
    lifecycle.wake->notify_one();
    co_await guard.settle();
    co_return std::unexpected(std::string(kDetectorChecksUnavailable));
  }
};

}  // namespace

std::shared_ptr<TriggerStates> idle_trigger_states() {
  return std::make_shared<IdleTriggerStates>();
}

}  // namespace quillop::task_scheduler
