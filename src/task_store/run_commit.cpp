// Stub: replaced by the implementation.
#include "task_store/task_store.hpp"
namespace quillop::task_store {
boost::asio::awaitable<std::expected<TaskStore::RecordedRun, std::string>> TaskStore::record_execution_if_status(std::string, task_center::TaskStatus, bool, RunAdmission) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<std::expected<TaskStore::RecordedRun, std::string>> TaskStore::record_activation_execution_if_status(std::string, task_center::TaskStatus, bool, std::string, std::optional<RunTransition>, RunAdmission) { co_return std::unexpected(std::string("not built yet")); }
}  // namespace quillop::task_store
