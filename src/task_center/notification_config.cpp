/*
 * Decides whether a status change is worth a notification: the change is reduced to an event key,
 * which is then looked up in the task's list or in the defaults. The desktop switch is a separate
 * question that raises_notification does not consult, so a caller has to ask both.
 */
#include "task_center/notification_config.hpp"

#include <algorithm>
#include <array>

#include "json/record.hpp"
#include "task_center/status_transition.hpp"

namespace quillop::task_center {

namespace {
constexpr std::array<std::string_view, 3> default_event_keys = {"done", "blocked", "endCondition"};
}

bool NotificationConfig::raises(std::string_view event_key) const {
  // An absent list and an empty one differ: the first falls back to the defaults, the second
  // matches nothing.
  if (!events) return std::find(default_event_keys.begin(), default_event_keys.end(), event_key) != default_event_keys.end();
  return std::find(events->begin(), events->end(), event_key) != events->end();
}

std::optional<std::string_view> notification_event_key(StatusTransition const& change) {
  // The source is tested before the target, so a task set to done by its end condition yields
  // "endCondition", and a list holding just "done" does not match it.
  if (change.source == TransitionSource::end_condition) return spelling(TransitionSource::end_condition);
  switch (change.to) {
    case TaskStatus::verifying:
    case TaskStatus::done:
    case TaskStatus::blocked:
    case TaskStatus::stopped: return spelling(change.to);
    default: return std::nullopt;
  }
}

bool raises_notification(std::optional<NotificationConfig> const& config, StatusTransition const& change) {
  auto const key = notification_event_key(change);
  if (!key) return false;
  // A default configuration has no event list, which leads to the default keys. A change to
  // stopped without a configuration thus has the key "stopped" and still gives false.
  return config.value_or(NotificationConfig{}).raises(*key);
}

bool shows_on_desktop(std::optional<NotificationConfig> const& config) { return !config || config->desktop; }

json::Record<NotificationConfig> const& json_record(std::type_identity<NotificationConfig>) {
  static auto const description = json::Record<NotificationConfig>("NotificationConfig")
                                      .defaulted("desktop", &NotificationConfig::desktop)
                                      .optional("events", &NotificationConfig::events);
  return description;
}

}  // namespace quillop::task_center
