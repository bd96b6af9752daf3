/*
 * Builds the title, body, badge count and desktop flag of a status change as plain data first, and
 * decides separately whether to show it. Dispatch asks for the notification, then the application
 * handle, then the desktop flag, and each of these can end the call. The base class defaults at
 * the end let a neighbour implement just the form without a badge.
 */
#include "task_store/notifications.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "task_center/notification_config.hpp"

namespace quillop::task_store {

namespace {

// The labels are fixed texts, whatever the interface's language.
std::string_view label_of(std::string_view event_key) {
  if (event_key == "done") return "已完成";
  if (event_key == "blocked") return "已阻塞";
  if (event_key == "stopped") return "已暂停";
  if (event_key == "verifying") return "进入验证";
  return "循环收敛";  // "endCondition", the one key left
}

}  // namespace

std::optional<TaskNotification> task_notification(task_center::Task const& task,
                                                  task_center::StatusTransition const& change) {
  auto const key = task_center::notification_event_key(change);
  if (!key || !task_center::raises_notification(task.notification, change)) return std::nullopt;
  // The badge id joins task, event key and time: task t1 done at 1700 gives "task:t1:done:1700",
  // so the same event at another time counts under another id.
  return TaskNotification{
      .title = fmt::format("任务「{}」{}", task.name, label_of(*key)),
      .body = change.message.value_or(""),
      .badge = {.id = fmt::format("task:{}:{}:{}", task.id, *key, change.at),
                .source = "task-center",
                .task_id = task.id,
                .created_at = change.at},
      .desktop = task_center::shows_on_desktop(task.notification),
  };
}

void dispatch_notification(Neighbours& neighbours, task_center::Task const& task,
                           task_center::StatusTransition const& change) {
  auto notification = task_notification(task, change);
  if (!notification) return;
  // This test comes before the desktop flag because the skip is logged for a muted task too.
  if (!neighbours.has_app_handle()) {
    log::unified_log(log::LogLevel::warn, "[task] notification skipped \u2014 no app handle");
    return;
  }
  if (!notification->desktop) return;
  neighbours.show_task_notification(std::move(notification->title), std::move(notification->body),
                                    std::move(notification->badge));
}

void Neighbours::show_task_notification(std::string title, std::string body,
                                        NotificationBadgeIncrement) {
  show_notification(std::move(title), std::move(body));
}

bool Neighbours::has_app_handle() const {
  return log::app_handle() != nullptr;
}

}  // namespace quillop::task_store
