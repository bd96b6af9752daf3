/*
 * Publishes the notification service, then installs the completion notifier, with no stop action.
 * The step keeps the address of the root's clock, so that clock must still exist when the step
 * starts.
 */
#include "app/notification_wiring.hpp"

#include "app/managed.hpp"
#include "notification/completion.hpp"
#include "notification/notification_service.hpp"
#include "notification/session_completion.hpp"

namespace quillop::app::notification_wiring {

ServiceStep notifications_step(Services& root) {
  return {.name = "notifications",
          .start = [clock = &root.clock()](framework::AppHandle const& app) -> std::expected<void, std::string> {
            manage_once(app, std::make_shared<notification::NotificationService>(*clock));
            notification::install_session_completion_notifier(app);
            return {};
          }};
}

}  // namespace quillop::app::notification_wiring
