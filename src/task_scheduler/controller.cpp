// Stub: replaced by the implementation.
#include "task_scheduler/controller.hpp"
namespace quillop::task_scheduler {
boost::json::value to_json(TaskRunNowResult const& r) { return boost::json::object{{"sessionId", r.session_id}, {"attemptOrdinal", r.attempt_ordinal}}; }
TaskSchedulerController::TaskSchedulerController(SchedulerContext context) : core_(std::make_shared<SchedulerCore>(std::move(context))) {}
std::shared_ptr<TaskSchedulerController> TaskSchedulerController::create(SchedulerContext context) { return std::shared_ptr<TaskSchedulerController>(new TaskSchedulerController(std::move(context))); }
boost::asio::awaitable<void> TaskSchedulerController::initialize(framework::AppHandle) { co_return; }
boost::asio::awaitable<std::expected<void, std::string>> TaskSchedulerController::start(std::string) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<std::expected<void, std::string>> TaskSchedulerController::start_with_control_held(std::string, LifecycleGuard const&) { co_return std::unexpected(std::string("not built yet")); }
boost::asio::awaitable<bool> TaskSchedulerController::is_executing(std::string id) { co_return co_await task_scheduler::is_executing(*core_, id); }
boost::asio::awaitable<std::optional<TaskExecutionProjection>> TaskSchedulerController::execution_projection(std::string id) { co_return co_await task_scheduler::execution_projection(*core_, id); }
boost::asio::awaitable<std::unordered_map<std::string, TaskExecutionProjection>> TaskSchedulerController::executing_snapshot() { co_return co_await task_scheduler::executing_snapshot(*core_); }
boost::asio::awaitable<bool> TaskSchedulerController::authorize_dispatch(std::string t, std::string e) { co_return co_await execution_is_authorized(*core_, t, e); }
boost::asio::awaitable<void> TaskSchedulerController::emit_execution_state(std::string t) { co_await emit_execution_state_event(*core_, t); }
boost::asio::awaitable<bool> TaskSchedulerController::is_armed(std::string) { co_return false; }
bool publish_task_scheduler(std::shared_ptr<TaskSchedulerController>) { return false; }
std::shared_ptr<TaskSchedulerController> published_task_scheduler() { return nullptr; }
}  // namespace quillop::task_scheduler
