/*
 * Connects the task store's side with the scheduler by forwarding calls in both directions.
 * SchedulerNeighbours passes stop, start and state requests to the attached controller, and falls
 * back to its idle base class while none is attached or once it is gone. SchedulerTaskCenterLink
 * joins a store link and the controller behind one interface and sends each call to one of them.
 * The first holds the controller weakly, the second shares ownership of it. Task-control guards
 * are passed through by reference and never acquired here.
 */
#include "task_scheduler/store_link.hpp"

#include <utility>

#include "runtime/clock.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/reservation.hpp"
#include "task_scheduler/run_by_id.hpp"
#include "task_scheduler/schedule.hpp"
#include "time/instant.hpp"

namespace quillop::task_scheduler {

// Keeps only a weak reference, so this object does not keep the controller alive. A later call
// replaces the earlier controller.
void SchedulerNeighbours::attach(std::weak_ptr<TaskSchedulerController> scheduler) {
  std::lock_guard lock(mutex_);
  scheduler_ = std::move(scheduler);
}

// Null before attach() and after the controller is destroyed. The mutex is needed because attach()
// may replace the pointer on another thread; it is freed on return, so no caller holds it across a
// co_await.
std::shared_ptr<TaskSchedulerController> SchedulerNeighbours::scheduler() const {
  std::lock_guard lock(mutex_);
  return scheduler_.lock();
}

boost::asio::awaitable<std::expected<void, std::string>>
SchedulerNeighbours::stop_with_control_held(
    std::string task_id, session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) {
  // The local shared pointer keeps the controller alive until the stop has finished, even if its
  // other owners let go meanwhile.
  auto attached = scheduler();
  if (!attached) {
    // The base class must be named: an unqualified call would find this same override and recurse
    // without end.
    auto idle = IdleNeighbours::stop_with_control_held(std::move(task_id), control);
    co_return co_await std::move(idle);
  }
  // Creating the call moves the id into it, and awaiting it does the work. The guard is only
  // referenced, so the caller must keep holding it until the stop is over.
  auto pending = attached->stop_with_control_held(std::move(task_id), control);
  co_return co_await std::move(pending);
}

boost::asio::awaitable<std::expected<void, std::string>>
SchedulerNeighbours::start_with_control_held(
    std::string task_id, session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) {
  // Looked up anew on each call, so a start made before attach() takes the idle path and a later
  // one reaches the controller.
  auto attached = scheduler();
  if (!attached) {
    auto idle = IdleNeighbours::start_with_control_held(std::move(task_id), control);
    co_return co_await std::move(idle);
  }
  auto pending = attached->start_with_control_held(std::move(task_id), control);
  co_return co_await std::move(pending);
}

boost::asio::awaitable<std::optional<task_center::TaskExecutionState>>
SchedulerNeighbours::execution_projection(std::string task_id) {
  auto attached = scheduler();
  if (!attached) {
    auto idle = IdleNeighbours::execution_projection(std::move(task_id));
    co_return co_await std::move(idle);
  }
  auto asked = attached->execution_projection(std::move(task_id));
  auto projection = co_await std::move(asked);
  // Empty when the controller has no projection for the task. Otherwise only the state is handed
  // on and the rest of the projection is dropped.
  if (!projection) co_return std::nullopt;
  co_return projection->state;
}

namespace {

using cron_task::TaskControlGuard;
using task_center::Task;

// The store half and the trigger member go to the store's link; the scheduler members and the
// start of a waiting task to the scheduler.
class SchedulerTaskCenterLink final : public cron_task::TaskCenterLink {
 public:
  SchedulerTaskCenterLink(std::shared_ptr<cron_task::TaskCenterLink> store_link,
                          std::shared_ptr<TaskSchedulerController> scheduler)
      : store_link_(std::move(store_link)), scheduler_(std::move(scheduler)) {}

  // As in the other awaitable overrides, the body runs only once awaited and reaches store_link_
  // through this object. The link must therefore stay alive until the call has finished.
  boost::asio::awaitable<std::optional<Task>> get(std::string id) override {
    auto pending = store_link_->get(std::move(id));
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<std::vector<Task>> list(task_center::TaskListFilter filter) override {
    auto pending = store_link_->list(std::move(filter));
    co_return co_await std::move(pending);
  }

  // Goes to the store link alone; the scheduler is not called from here. The guard is the caller's
  // and must stay held until the change is done.
  boost::asio::awaitable<std::expected<Task, std::string>> update_status_with_task_control_held(
      std::string id, task_center::TaskStatus status, task_center::TransitionActor actor,
      task_center::TransitionSource source, std::optional<std::string> message,
      TaskControlGuard const& guard) override {
    auto pending = store_link_->update_status_with_task_control_held(
        std::move(id), status, actor, source, std::move(message), guard);
    co_return co_await std::move(pending);
  }

  std::expected<std::filesystem::path, std::string> task_docs_dir(
      std::string const& id) const override {
    return store_link_->task_docs_dir(id);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> create_direct(
      task_center::TaskCreateDirectInput input) override {
    auto pending = store_link_->create_direct(std::move(input));
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> create_system_managed_direct(
      task_center::TaskCreateDirectInput input) override {
    auto pending = store_link_->create_system_managed_direct(std::move(input));
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> create_migrated_with_id(
      std::string id, task_center::TaskCreateDirectInput input, task_center::TaskStatus status,
      std::string message) override {
    auto pending = store_link_->create_migrated_with_id(std::move(id), std::move(input), status,
                                                        std::move(message));
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> import_legacy_execution_state(
      std::string id, std::optional<std::int64_t> last_run_ms, std::string session_id,
      std::uint32_t run_count) override {
    auto pending = store_link_->import_legacy_execution_state(std::move(id), last_run_ms,
                                                              std::move(session_id), run_count);
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> update_with_task_control_held(
      task_center::TaskUpdateInput input, TaskControlGuard const& guard) override {
    auto pending = store_link_->update_with_task_control_held(std::move(input), guard);
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> set_execution_session(
      std::string id, std::string session_id) override {
    auto pending = store_link_->set_execution_session(std::move(id), std::move(session_id));
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string id) override {
    auto pending = store_link_->remove(std::move(id));
    co_return co_await std::move(pending);
  }

  std::expected<std::optional<time::Instant>, std::string> next_execution_at(
      Task const& task) const override {
    // Reads the same clock as the loop, so both work out the schedule from the same kind of time.
    // The result covers the schedule only: for a command detector the loop may wait longer,
    // because it also respects the stored backoff.
    auto const now_ms = scheduler_->core()->clock().system_now();
    // The namespace is needed, since the bare name would find this member. An error is passed on,
    // while an empty due time becomes a successful result without an instant.
    auto due = task_scheduler::next_execution_at(task, now_ms);
    if (!due) return std::unexpected(std::move(due.error()));
    if (!*due) return std::optional<time::Instant>();
    // A due time past the instant range has no date to show; the loop still holds it.
    return time::instant_from_unix_millis((*due)->count());
  }

  // Calls the controller directly, with no idle fallback: this class owns a share of it, so it
  // cannot disappear during the link's life.
  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string id, TaskControlGuard const& guard) override {
    auto pending = scheduler_->start_with_control_held(std::move(id), guard);
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string id, TaskControlGuard const& guard) override {
    auto pending = scheduler_->stop_with_control_held(std::move(id), guard);
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<bool> is_executing(std::string id) override {
    auto pending = scheduler_->is_executing(std::move(id));
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<void> initialize_scheduler(framework::AppHandle app) override {
    auto pending = scheduler_->initialize(std::move(app));
    co_await std::move(pending);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> run_task_by_id_with_control(
      std::string id, TaskControlGuard const& guard) override {
    // Qualified for the same reason as in next_execution_at: the member hides the free function of
    // that name. The controller is passed as a plain reference, which scheduler_ keeps valid.
    auto pending = task_scheduler::run_task_by_id_with_control(*scheduler_, std::move(id), guard);
    co_return co_await std::move(pending);
  }

  // Does not stop a run; that is the task of stop_with_control_held.
  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending_activation(
      std::string id) override {
    auto pending = store_link_->cancel_pending_activation(std::move(id));
    co_return co_await std::move(pending);
  }

 private:
  // Neither pointer is tested before use, so both must be set when the link is built.
  std::shared_ptr<cron_task::TaskCenterLink> store_link_;
  std::shared_ptr<TaskSchedulerController> scheduler_;
};

}  // namespace

// Both arguments must be non-null. The returned link shares ownership of both, so whoever keeps it
// also keeps the controller alive.
std::shared_ptr<cron_task::TaskCenterLink> make_task_center_link(
    std::shared_ptr<cron_task::TaskCenterLink> store_link,
    std::shared_ptr<TaskSchedulerController> scheduler) {
  return std::make_shared<SchedulerTaskCenterLink>(std::move(store_link), std::move(scheduler));
}

session_sidecar::session_protection::PersistentTaskCheck persistent_task_check(
    std::shared_ptr<TaskSchedulerController> scheduler) {
  // The captured scheduler lives in the closure, not in the coroutine's frame. The returned check
  // must therefore outlive each awaitable it hands out; destroying it earlier would leave the
  // coroutine with a dangling capture. The session id is a parameter and is safe in the frame.
  return
      [scheduler = std::move(scheduler)](std::string session_id) -> boost::asio::awaitable<bool> {
        auto pending = has_persistent_task_for_session(scheduler->core(), std::move(session_id));
        co_return co_await std::move(pending);
      };
}

}  // namespace quillop::task_scheduler
