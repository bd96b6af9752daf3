/*
 * Adapts the task store's trigger-state operations to the interface the scheduler works through.
 * An operation asks the source for the store when it runs, refuses when there is none, and
 * otherwise awaits one store call and hands its error string on unchanged. Reading and binding
 * narrow the stored record to the scheduler's smaller view, while the full record travels through
 * read_state and write_state. Nothing is cached here, so a change of the record has to read,
 * modify and write within one hold of the task's lock.
 */
#include "task_scheduler/detector_trigger_states.hpp"

#include <utility>

#include "runtime/runtime.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

PendingActivation scheduler_view(task_trigger::PendingTaskActivation const& pending) {
  return PendingActivation{
      .event_id = pending.event.id,
      .invocation_cause = pending.invocation_cause,
      .queue_id = pending.queue_id,
      .payload = task_trigger::activation_payload_value(
          task_trigger::TaskActivationPayload::from(pending)),
  };
}

// The view carries only the pending activation and the back-off, so it cannot be written back as a
// record; a caller that wants to change the state starts from read_state instead. With no pending
// activation the view's field stays empty.
TriggerRuntimeState scheduler_view(task_trigger::TaskTriggerRuntimeState const& state) {
  TriggerRuntimeState view;
  if (state.pending_activation) view.pending_activation = scheduler_view(*state.pending_activation);
  view.backoff_until = state.backoff_until;
  return view;
}

DetectorTriggerStates::DetectorTriggerStates(StoreSource store) : store_(std::move(store)) {}

boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> DetectorTriggerStates::read(
    std::string task_id) {
  // The source itself may be empty, so it is tested before it is called; an empty source and a
  // source without a store both end in the same refusal.
  auto store = store_ ? store_() : nullptr;
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto reading = store->read_trigger_state(std::move(task_id));
  auto state = co_await std::move(reading);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return scheduler_view(*state);
}

boost::asio::awaitable<std::expected<PendingActivation, std::string>>
DetectorTriggerStates::bind_pending(std::string task_id, std::string event_id,
                                    std::string execution_id) {
  auto store = store_ ? store_() : nullptr;
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto binding = store->bind_pending_activation(std::move(task_id), std::move(event_id),
                                                std::move(execution_id));
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  // The view is built from the activation the bind answered with, not from an earlier read, so the
  // caller works with what was bound.
  co_return scheduler_view(*bound);
}

boost::asio::awaitable<std::expected<void, std::string>> DetectorTriggerStates::settle_pending(
    std::string task_id, std::string event_id) {
  auto store = store_ ? store_() : nullptr;
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto settling = store->settle_pending_activation(std::move(task_id), std::move(event_id));
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> DetectorTriggerStates::cancel_pending(
    std::string task_id) {
  auto store = store_ ? store_() : nullptr;
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto cancelling = store->cancel_pending_activation(std::move(task_id));
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
DetectorTriggerStates::read_state(std::string task_id) {
  auto store = store_ ? store_() : nullptr;
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto reading = store->read_trigger_state(std::move(task_id));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<void, std::string>> DetectorTriggerStates::write_state(
    std::string task_id, task_trigger::TaskTriggerRuntimeState state) {
  auto store = store_ ? store_() : nullptr;
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  // The store's write is a plain blocking call, unlike the awaitable operations above, so it is
  // moved off the coroutine's thread here. The closure owns the task id, the state and its own
  // copy of the store handle, because it must not depend on this coroutine's frame while it runs
  // elsewhere.
  auto writing = store->context().runtime->spawn_blocking(
      [store, task_id = std::move(task_id), state = std::move(state)] {
        return store->write_trigger_state(task_id, state);
      });
  co_return co_await std::move(writing);
}

std::shared_ptr<TriggerStates> detector_trigger_states(StoreSource store) {
  return std::make_shared<DetectorTriggerStates>(std::move(store));
}

}  // namespace quillop::task_scheduler
