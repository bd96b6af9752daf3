#pragma once

// How the scheduler joins the areas below it: the task store's neighbour (its stop and start
// under a held task-control lock, a task's live execution), the cron surface's
// `TaskCenterLink` (its scheduler members), and the session protection's question whether a
// run or a stored task holds a session.
//
// The store is opened before the scheduler exists in some set-ups, so the neighbour holds the
// scheduler weakly and answers as the idle neighbour does until one is attached.
//
// Thread-safety: every member may be called from any task of the runtime; `attach` from any
// thread.

#include <memory>

#include "cron_task/task_center_link.hpp"
#include "session_sidecar/session_protection.hpp"
#include "task_store/neighbours.hpp"

namespace quillop::task_scheduler {

class TaskSchedulerController;

class SchedulerNeighbours final : public task_store::IdleNeighbours {
 public:
  using task_store::IdleNeighbours::IdleNeighbours;

  void attach(std::weak_ptr<TaskSchedulerController> scheduler);

  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) override;
  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) override;
  boost::asio::awaitable<std::optional<task_center::TaskExecutionState>> execution_projection(
      std::string task_id) override;

 private:
  std::shared_ptr<TaskSchedulerController> scheduler() const;

  mutable std::mutex mutex_;
  std::weak_ptr<TaskSchedulerController> scheduler_;  // guarded by mutex_
};

// The cron surface's link: the store half from `store_link`, the scheduler members and the
// start of a waiting task (`run_task_by_id_with_control`) from `scheduler`.
std::shared_ptr<cron_task::TaskCenterLink> make_task_center_link(
    std::shared_ptr<cron_task::TaskCenterLink> store_link,
    std::shared_ptr<TaskSchedulerController> scheduler);

// The session protection's provider over the scheduler.
session_sidecar::session_protection::PersistentTaskCheck persistent_task_check(
    std::shared_ptr<TaskSchedulerController> scheduler);

}  // namespace quillop::task_scheduler
