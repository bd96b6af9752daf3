// Stub: replaced by the implementation.
#include "task_scheduler/schedule.hpp"
namespace quillop::task_scheduler {
std::expected<void, std::string> validate_task_schedule(task_center::Task const&, std::chrono::milliseconds) { return std::unexpected(std::string("not built yet")); }
std::expected<std::optional<std::chrono::milliseconds>, std::string> next_execution_at(task_center::Task const&, std::chrono::milliseconds) { return std::unexpected(std::string("not built yet")); }
bool end_condition_reached(task_center::Task const&, std::chrono::milliseconds) { return false; }
}  // namespace quillop::task_scheduler
