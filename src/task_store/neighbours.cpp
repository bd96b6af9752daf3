/*
 * Stands in for the scheduler and the application around the store. Scheduling calls succeed with
 * no effect, while events and notifications go to an application handle if there is one at that
 * moment. Two routes lead to the application: the `handle_` source, asked afresh on each use, and
 * the weak handle set by `attach_app`, which task notifications try first.
 */
#include "task_store/neighbours.hpp"

#include <boost/json/serialize.hpp>

#include "log/logger.hpp"
#include "notification/desktop_notification.hpp"

namespace quillop::task_store {

using session_sidecar::keyed_lifecycle::KeyedLifecycleGuard;

IdleNeighbours::IdleNeighbours(AppHandleSource handle) : handle_(std::move(handle)) {}

bool IdleNeighbours::has_app_handle() const {
  return handle_() != nullptr;
}

boost::asio::awaitable<std::expected<void, std::string>> IdleNeighbours::stop_with_control_held(
    std::string, KeyedLifecycleGuard const&) {
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> IdleNeighbours::start_with_control_held(
    std::string, KeyedLifecycleGuard const&) {
  co_return std::expected<void, std::string>{};
}

// None means there is no execution to report, which fits start and stop having no effect here.
boost::asio::awaitable<std::optional<task_center::TaskExecutionState>>
IdleNeighbours::execution_projection(std::string) {
  co_return std::nullopt;
}

// Returns nothing to the caller: a missing handle and a failed display both end as a warning in
// the log.
void IdleNeighbours::show_notification(std::string title, std::string body) {
  auto handle = handle_();
  if (!handle) {
    log::unified_log(log::LogLevel::warn, "[task] notification skipped — no app handle");
    return;
  }
  if (auto shown = handle->show_notification(std::move(title), std::move(body)); !shown)
    log::unified_log(log::LogLevel::warn, "[task] notification skipped — " + shown.error());
}

// Only a weak handle is kept, so being attached does not keep the application alive. A later call
// replaces the earlier handle.
void IdleNeighbours::attach_app(framework::WeakAppHandle app) {
  std::lock_guard lock(app_mutex_);
  app_ = std::move(app);
}

void IdleNeighbours::show_task_notification(std::string title, std::string body, NotificationBadgeIncrement badge) {
  std::optional<framework::AppHandle> app;
  {
    std::lock_guard lock(app_mutex_);
    // The mutex covers just the upgrade to a strong handle. The notification is shown after it is
    // released, with `app` keeping the application alive meanwhile.
    app = app_.lock();
  }
  // Without an attached application the plain notification is tried instead, and the badge is
  // dropped.
  if (!app) return show_notification(std::move(title), std::move(body));
  // A task notification has no click target; its badge names the task.
  notification::show_with_navigation_target_inner(
      *app, std::move(title), std::move(body), std::nullopt,
      notification::NotificationBadgeIncrement{.id = std::move(badge.id),
                                               .source = std::move(badge.source),
                                               .created_at = badge.created_at,
                                               .target = notification::NotificationBadgeTarget::task(
                                                   std::move(badge.task_id))});
}

// Without a handle the event is lost and not queued. The payload is serialised only when there is
// a handle to send it to.
void IdleNeighbours::emit_event(std::string_view name, boost::json::value const& payload) {
  // A failure to send is not the sender's concern.
  if (auto handle = handle_()) (void)handle->emit(name, boost::json::serialize(payload));
}

std::shared_ptr<Neighbours> idle_neighbours(AppHandleSource handle) {
  return std::make_shared<IdleNeighbours>(std::move(handle));
}

}  // namespace quillop::task_store
