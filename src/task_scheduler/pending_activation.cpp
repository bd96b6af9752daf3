// Stub: replaced by the implementation.
#include "task_scheduler/pending_activation.hpp"
namespace quillop::task_scheduler {
boost::asio::awaitable<RunResult> dispatch_pending_activation(CoreRef, task_center::Task const&, PendingActivation, bool) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<bool> wait_for_exact_execution_settlement(SchedulerCore const&, std::string, std::string) { co_return true; }
boost::asio::awaitable<bool> recover_activation_at_startup(CoreRef, task_center::Task const&) { co_return true; }
}  // namespace quillop::task_scheduler
