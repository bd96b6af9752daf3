#pragma once

// The scheduler's trigger states over the task store's "trigger-state.json" of each task: the
// pending activation and back-off read from the file, the binding, settlement and
// cancellation written through it (`TaskStore::read_trigger_state` and its neighbours, on the
// blocking pool). The file operations take no lock: the scheduler calls each one under the
// task's task-control lock. Without a published store every member answers "task store not
// initialized".
//
// A run's turn carries the activation as its `TaskActivationPayload` ({event, handoff,
// reason, detectedAt}) in `PendingActivation::payload`.
//
// Thread-safety: every member may be called from any task of the runtime.

#include <memory>

#include "task_scheduler/executions.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_scheduler {

// What the scheduler reads of a stored activation: its event id, cause, queue id and the
// payload its turn carries.
PendingActivation scheduler_view(task_trigger::PendingTaskActivation const& pending);
TriggerRuntimeState scheduler_view(task_trigger::TaskTriggerRuntimeState const& state);

class DetectorTriggerStates : public TriggerStates {
 public:
  // `store` answers the process's task store, or none while it is not set.
  explicit DetectorTriggerStates(StoreSource store);

  boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> read(
      std::string task_id) override;
  boost::asio::awaitable<std::expected<PendingActivation, std::string>> bind_pending(
      std::string task_id, std::string event_id, std::string execution_id) override;
  boost::asio::awaitable<std::expected<void, std::string>> settle_pending(
      std::string task_id, std::string event_id) override;
  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending(
      std::string task_id) override;
  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  read_state(std::string task_id) override;
  // The write runs on the store's blocking pool.
  boost::asio::awaitable<std::expected<void, std::string>> write_state(
      std::string task_id, task_trigger::TaskTriggerRuntimeState state) override;

 private:
  StoreSource const store_;
};

std::shared_ptr<TriggerStates> detector_trigger_states(StoreSource store);

}  // namespace quillop::task_scheduler
