// Stub: replaced by the implementation.
#include "task_scheduler/controller.hpp"
namespace quillop::task_scheduler {
boost::asio::awaitable<std::expected<void, std::string>> TaskSchedulerController::stop(std::string) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<std::expected<void, std::string>> TaskSchedulerController::stop_with_control_held(std::string, LifecycleGuard const&) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<void> TaskSchedulerController::shutdown_all() { co_return; }
}  // namespace quillop::task_scheduler
