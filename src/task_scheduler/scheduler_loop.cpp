// Stub: replaced by the implementation.
#include "task_scheduler/scheduler_loop.hpp"
namespace quillop::task_scheduler {
boost::asio::awaitable<void> run_scheduler_loop(CoreRef, std::string, std::shared_ptr<runtime::Notify>) { co_return; }
boost::asio::awaitable<std::expected<void, std::string>> block_task(std::string, task_store::TaskStore&, task_center::Task const&) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<std::expected<void, std::string>> block_task_with_control_held(std::string, task_store::TaskStore&, task_center::Task const&, LifecycleGuard const&) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<std::expected<void, std::string>> finish_task_with_control_held(std::string, task_store::TaskStore&, task_center::Task const&, LifecycleGuard const&, task_center::TransitionSource) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<bool> retry_running_scheduler_after_transition_failure(SchedulerCore const&, std::expected<void, std::string>, task_store::TaskStore&, std::string, runtime::Notify&) { co_return false; }
}  // namespace quillop::task_scheduler
