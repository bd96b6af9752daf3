// Stub: replaced by the implementation.
#include "task_scheduler/executions.hpp"
namespace quillop::task_scheduler {
boost::asio::awaitable<void> AppHandleSlot::store(framework::AppHandle) { co_return; }
boost::asio::awaitable<std::optional<framework::AppHandle>> AppHandleSlot::copy() { co_return std::nullopt; }
boost::asio::awaitable<void> AppHandleSlot::emit(std::string, boost::json::value) { co_return; }
SchedulerCore::SchedulerCore(SchedulerContext c) : context(std::move(c)) {}
std::string new_execution_id() { return {}; }
boost::asio::awaitable<LifecycleGuard> acquire_task_control(SchedulerCore const& core, std::string task_id) {
  std::vector<std::string> keys{std::move(task_id)};
  auto guard = co_await core.context.task_control->acquire(std::move(keys));
  co_return guard;
}
boost::asio::awaitable<std::optional<LifecycleGuard>> try_acquire_task_control(SchedulerCore const&, std::string) { co_return std::nullopt; }
boost::asio::awaitable<std::expected<std::string, std::string>> claim_execution_if_open(SchedulerCore const&, std::string) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<std::expected<std::string, std::string>> claim_detector_invocation(SchedulerCore const&, std::string, DetectorExecutionLifecycle) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<void> release_execution(SchedulerCore const&, std::string, std::string) { co_return; }
boost::asio::awaitable<bool> execution_is_authorized(SchedulerCore const&, std::string, std::string) { co_return false; }
boost::asio::awaitable<bool> is_executing(SchedulerCore const&, std::string) { co_return false; }
boost::asio::awaitable<std::optional<TaskExecutionProjection>> execution_projection(SchedulerCore const&, std::string) { co_return std::nullopt; }
boost::asio::awaitable<std::unordered_map<std::string, TaskExecutionProjection>> executing_snapshot(SchedulerCore const&) { co_return std::unordered_map<std::string, TaskExecutionProjection>{}; }
boost::asio::awaitable<void> emit_execution_state_event(SchedulerCore const&, std::string) { co_return; }
boost::asio::awaitable<void> emit_cron_ui_event(SchedulerCore const&, std::string, boost::json::value) { co_return; }
ExecutionClaimGuard::ExecutionClaimGuard(CoreRef core, std::string task_id, std::string execution_id)
    : core_(std::move(core)), task_id_(std::move(task_id)), execution_id_(std::move(execution_id)) {}
ExecutionClaimGuard::ExecutionClaimGuard(ExecutionClaimGuard&& other) noexcept
    : core_(std::move(other.core_)), task_id_(std::move(other.task_id_)), execution_id_(std::move(other.execution_id_)), settled_(std::exchange(other.settled_, true)) {}
ExecutionClaimGuard::~ExecutionClaimGuard() = default;
boost::asio::awaitable<void> ExecutionClaimGuard::settle() { settled_ = true; co_return; }
void ExecutionClaimGuard::transfer() { settled_ = true; }
}  // namespace quillop::task_scheduler
