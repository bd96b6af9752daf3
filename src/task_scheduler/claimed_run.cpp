// Stub: replaced by the implementation.
#include "task_scheduler/claimed_run.hpp"
namespace quillop::task_scheduler {
bool is_provider_configuration_error(std::string_view) { return false; }
std::optional<TerminalTransition> activation_terminal_transition(task_center::Task const&, bool, DetectorInvocationCause, cron_task::CronRunRecord const&, TaskExecutionOutcome const&, std::chrono::milliseconds) { return std::nullopt; }
boost::asio::awaitable<void> retain_unconfirmed_execution(SchedulerCore const&, std::string, std::string, std::string) { co_return; }
boost::asio::awaitable<RunResult> run_one_claimed(CoreRef, std::optional<PendingActivation>, std::optional<ReservedExecutionSession>, std::string, std::string, bool) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<RunResult> run_one(CoreRef, std::string, std::string, std::optional<ReservedExecutionSession>) { co_return std::unexpected(std::string("not built yet")); }
}  // namespace quillop::task_scheduler
