// Stub: replaced by the implementation.
#include "task_scheduler/controller.hpp"
namespace quillop::task_scheduler {
boost::asio::awaitable<std::expected<TaskRunNowResult, std::string>> TaskSchedulerController::trigger_now(std::string) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<std::expected<TaskRunNowResult, std::string>> TaskSchedulerController::trigger_now_with_store(std::shared_ptr<task_store::TaskStore>, std::string) { co_return std::unexpected(std::string("not built yet")); }
}  // namespace quillop::task_scheduler
