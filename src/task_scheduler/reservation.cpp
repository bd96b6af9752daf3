// Stub: replaced by the implementation.
#include "task_scheduler/reservation.hpp"
namespace quillop::task_scheduler {
std::string select_execution_session(task_center::Task const&) { return {}; }
boost::asio::awaitable<std::expected<std::optional<ReservedExecutionSession>, std::string>> reserve_claimed_execution_session(CoreRef, task_store::TaskStore&, task_center::Task const&, std::string) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<bool> session_metadata_exists(SchedulerCore const&, std::string) { co_return false; }
void observe_reserved_session_birth(CoreRef, std::string, std::string, std::string) {}
boost::asio::awaitable<bool> clear_pending_session_birth(SchedulerCore const&, std::string, std::string, std::string) { co_return false; }
boost::asio::awaitable<bool> has_persistent_task_for_session(CoreRef, std::string) { co_return false; }
}  // namespace quillop::task_scheduler
