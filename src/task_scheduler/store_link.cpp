// Stub: replaced by the implementation.
#include "task_scheduler/store_link.hpp"
namespace quillop::task_scheduler {
void SchedulerNeighbours::attach(std::weak_ptr<TaskSchedulerController> s) { std::lock_guard l(mutex_); scheduler_ = std::move(s); }
std::shared_ptr<TaskSchedulerController> SchedulerNeighbours::scheduler() const { std::lock_guard l(mutex_); return scheduler_.lock(); }
boost::asio::awaitable<std::expected<void, std::string>> SchedulerNeighbours::stop_with_control_held(std::string t, session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& c) { co_return co_await IdleNeighbours::stop_with_control_held(t, c); }
boost::asio::awaitable<std::expected<void, std::string>> SchedulerNeighbours::start_with_control_held(std::string t, session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& c) { co_return co_await IdleNeighbours::start_with_control_held(t, c); }
boost::asio::awaitable<std::optional<task_center::TaskExecutionState>> SchedulerNeighbours::execution_projection(std::string t) { co_return co_await IdleNeighbours::execution_projection(t); }
std::shared_ptr<cron_task::TaskCenterLink> make_task_center_link(std::shared_ptr<cron_task::TaskCenterLink> store_link, std::shared_ptr<TaskSchedulerController>) { return store_link; }
session_sidecar::session_protection::PersistentTaskCheck persistent_task_check(std::shared_ptr<TaskSchedulerController>) { return {}; }
}  // namespace quillop::task_scheduler
