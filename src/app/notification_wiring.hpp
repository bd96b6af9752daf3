#pragma once
// The desktop notifications' state and their session-completion road: the one
// `notification::NotificationService` on the root's clock, managed by the application, and
// the completion notifier installed as the submitter of the seam the relays and pollers share.
// Appended after the sidecar services, which manage the seam.

#include "app/services.hpp"

namespace quillop::app::notification_wiring {

ServiceStep notifications_step(Services& root);

}  // namespace quillop::app::notification_wiring
