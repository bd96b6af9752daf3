/*
 * Lets the cron surface work with tasks through an interface while the store does the work. Calls
 * about stored tasks are forwarded with their arguments and their result handed back, while calls
 * about scheduling get fixed answers. Separately, a mutex-guarded slot holds the store published
 * for the whole process, which other code fetches as a shared pointer.
 */
#include "task_store/link.hpp"

#include <mutex>

#include <boost/json/object.hpp>
#include <utility>

#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

namespace {

using cron_task::TaskControlGuard;

// The store half and the trigger state go to the store; the scheduler and run members answer
// as an application without a scheduler: nothing is due, armed or running.
class StoreTaskCenterLink final : public cron_task::TaskCenterLink {
 public:
  // The link shares ownership, so the store lives at least as long as the link does.
  explicit StoreTaskCenterLink(std::shared_ptr<TaskStore> store) : store_(std::move(store)) {}

  // This and the other forwarding members reach `store_` through `this` once the coroutine runs,
  // so the link must stay alive until the awaited call has finished.
  boost::asio::awaitable<std::optional<Task>> get(std::string id) override {
    auto found = store_->get(std::move(id));
    co_return co_await std::move(found);
  }

  boost::asio::awaitable<std::vector<Task>> list(task_center::TaskListFilter filter) override {
    auto listed = store_->list(std::move(filter));
    co_return co_await std::move(listed);
  }

  // The guard is passed on by reference and not taken over: the caller keeps the task's control
  // for the whole call and must not let the guard go before the awaitable completes.
  boost::asio::awaitable<std::expected<Task, std::string>> update_status_with_task_control_held(
      std::string id, task_center::TaskStatus status, task_center::TransitionActor actor,
      task_center::TransitionSource source, std::optional<std::string> message,
      TaskControlGuard const& guard) override {
    TaskUpdateStatusInput input{.id = std::move(id),
                                .status = status,
                                .actor = actor,
                                .source = source,
                                .message = std::move(message)};
    auto moved = store_->update_status_with_task_control_held(std::move(input), guard);
    co_return co_await std::move(moved);
  }

  std::expected<std::filesystem::path, std::string> task_docs_dir(
      std::string const& id) const override {
    // The namespace must be spelled out. Inside the class the plain name finds this member first,
    // and the call would recurse without end.
    return task_store::task_docs_dir(id);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> create_direct(
      task_center::TaskCreateDirectInput input) override {
    auto created = store_->create_direct(std::move(input));
    co_return co_await std::move(created);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> create_system_managed_direct(
      task_center::TaskCreateDirectInput input) override {
    auto created = store_->create_system_managed_direct(std::move(input));
    co_return co_await std::move(created);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> create_migrated_with_id(
      std::string id, task_center::TaskCreateDirectInput input, task_center::TaskStatus status,
      std::string message) override {
    auto created = store_->create_migrated_with_id(std::move(id), std::move(input), status,
                                                   std::move(message));
    co_return co_await std::move(created);
  }

  // The arguments go through unchanged, an empty `session_id` included; the store reads that as
  // "no session" and does the merging with what it already holds.
  boost::asio::awaitable<std::expected<Task, std::string>> import_legacy_execution_state(
      std::string id, std::optional<std::int64_t> last_run_ms, std::string session_id,
      std::uint32_t run_count) override {
    auto imported = store_->import_legacy_execution_state(std::move(id), last_run_ms,
                                                          std::move(session_id), run_count);
    co_return co_await std::move(imported);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> update_with_task_control_held(
      task_center::TaskUpdateInput input, TaskControlGuard const& guard) override {
    auto updated = store_->update_with_task_control_held(std::move(input), guard);
    co_return co_await std::move(updated);
  }

  boost::asio::awaitable<std::expected<Task, std::string>> set_execution_session(
      std::string id, std::string session_id) override {
    auto bound = store_->set_execution_session(std::move(id), std::move(session_id));
    co_return co_await std::move(bound);
  }

  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string id) override {
    auto removed = store_->remove(std::move(id));
    co_return co_await std::move(removed);
  }

  // A success holding no instant, which tells the caller that no run is planned, as opposed to an
  // error, which would say that the time could not be worked out.
  std::expected<std::optional<time::Instant>, std::string> next_execution_at(
      Task const&) const override {
    return std::optional<time::Instant>();
  }

  // Succeeds without doing anything, so a caller that changes a task and then starts it is not
  // failed for want of a scheduler. Success here does not mean that the task is armed.
  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string, TaskControlGuard const&) override {
    co_return std::expected<void, std::string>();
  }

  // There is nothing to stop, so the state asked for already holds and success is the true answer.
  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string, TaskControlGuard const&) override {
    co_return std::expected<void, std::string>();
  }

  boost::asio::awaitable<bool> is_executing(std::string) override { co_return false; }

  // Nothing is armed without a scheduler; the store is there, so the tasks are ready.
  boost::asio::awaitable<void> initialize_scheduler(framework::AppHandle app) override {
    (void)app.emit("task:scheduler-ready", boost::json::object{});
    co_return;
  }

  // Unlike start and stop, a run that was asked for cannot be passed off as done, so this member
  // returns an error with a fixed text.
  boost::asio::awaitable<std::expected<Task, std::string>> run_task_by_id_with_control(
      std::string, TaskControlGuard const&) override {
    co_return std::unexpected(std::string(kSchedulerUnavailable));
  }

  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending_activation(
      std::string id) override {
    auto cancelled = store_->cancel_pending_activation(std::move(id));
    auto state = co_await std::move(cancelled);
    // The caller is told only whether the cancelling worked: an error is passed on, and the value
    // the store returns on success is dropped.
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return std::expected<void, std::string>();
  }

 private:
  std::shared_ptr<TaskStore> store_;
};

// Guards `published`, both for the test and set in `publish_task_store` and for the copy made in
// `published_task_store`.
std::mutex published_mutex;
std::shared_ptr<TaskStore> published;

}  // namespace

std::shared_ptr<cron_task::TaskCenterLink> make_task_center_link(std::shared_ptr<TaskStore> store) {
  return std::make_shared<StoreTaskCenterLink>(std::move(store));
}

bool publish_task_store(std::shared_ptr<TaskStore> store) {
  std::lock_guard lock(published_mutex);
  // Test and assignment happen under one lock, so of two threads publishing at once exactly one
  // gets true. The loser's store is not kept here, and it should go on with
  // `published_task_store()`.
  if (published) return false;
  published = std::move(store);
  return true;
}

std::shared_ptr<TaskStore> published_task_store() {
  std::lock_guard lock(published_mutex);
  // The pointer is copied while the lock is held, and the caller's copy then keeps the store alive
  // by itself.
  return published;
}

}  // namespace quillop::task_store
