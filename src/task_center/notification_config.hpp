#pragma once

// Which status changes of a task raise a desktop notification.
//
// A change has an event key: "endCondition" when its source is the end condition, else its
// target status when that is "verifying", "done", "blocked" or "stopped"; other changes
// have none and never notify. A change notifies when its key is in `events`, or, when
// `events` is absent (or the task has no configuration at all), in the default keys "done",
// "blocked" and "endCondition". Texts in `events` that are no key stay, and never match.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::task_center {

struct StatusTransition;

struct NotificationConfig {
  bool desktop = true;
  std::optional<std::vector<std::string>> events;

  // Whether a change with this event key raises a notification.
  bool raises(std::string_view event_key) const;

  friend bool operator==(NotificationConfig const&, NotificationConfig const&) = default;
};

// The event key of a status change, or nothing for a change that never notifies.
std::optional<std::string_view> notification_event_key(StatusTransition const& change);

// Whether `change` raises a notification for a task holding `config` (absent: the defaults).
bool raises_notification(std::optional<NotificationConfig> const& config, StatusTransition const& change);

// Whether notifications of a task holding `config` are shown on the desktop.
bool shows_on_desktop(std::optional<NotificationConfig> const& config);

json::Record<NotificationConfig> const& json_record(std::type_identity<NotificationConfig>);

}  // namespace quillop::task_center
