// Stub: replaced by the implementation.
#include "task_scheduler/task_execution.hpp"
namespace quillop::task_scheduler {
std::optional<std::string> schedule_kind(task_center::Task const&) { return std::nullopt; }
boost::asio::awaitable<std::expected<TaskExecutionOutcome, std::string>> execute_task(CoreRef, std::optional<boost::json::value>, std::string, framework::AppHandle, task_center::Task const&, std::string, SharedLifecycleGuard, bool) { co_return std::unexpected(std::string("not built yet")); }
void release_task_owner(session_sidecar::SessionContext const&, std::string const&, std::string const&) {}
void release_task_sessions(framework::AppHandle const&, task_center::Task const&, std::optional<std::string>) {}
boost::asio::awaitable<std::expected<void, std::string>> stop_task_turn(CoreRef, framework::AppHandle, task_center::Task const&, std::optional<std::string>, std::string) { co_return std::unexpected(std::string("not built yet")); }
std::expected<void, std::string> validate_task_stop_confirmation(std::uint16_t, std::string_view) { return std::unexpected(std::string("not built yet")); }
}  // namespace quillop::task_scheduler
