#pragma once

// The desktop notification a committed status change may raise. A change has an event key
// ("endCondition" when the end condition made it, else "verifying", "done", "blocked" or
// "stopped"; other targets have none). It notifies when the key is in the task's event list
// (its settings' `events`, else "done", "blocked", "endCondition"), compared byte for byte,
// and the task's `desktop` setting is on (on without settings). One notification at most,
// with one count on the badge; nothing is reported back to the change.
//
// Before the application handle exists, a change that would notify logs "[task]
// notification skipped — no app handle" instead, even for a task whose notifications are
// off.

#include <cstdint>
#include <optional>
#include <string>

#include "task_center/status_transition.hpp"
#include "task_center/task.hpp"
#include "task_store/neighbours.hpp"

namespace quillop::task_store {

struct TaskNotification {
  std::string title;  // "任务「{name}」{label}"
  std::string body;   // the change's message, empty without one
  NotificationBadgeIncrement badge;
  bool desktop = true;  // whether the task's settings let it reach the desktop
};

// The notification `change` raises for `task`, or none when its key is not listed.
std::optional<TaskNotification> task_notification(task_center::Task const& task,
                                                  task_center::StatusTransition const& change);

// Shows the notification of `change`, if any, through `neighbours`. Synchronous; takes no
// lock; call only after the change is committed.
void dispatch_notification(Neighbours& neighbours, task_center::Task const& task,
                           task_center::StatusTransition const& change);

}  // namespace quillop::task_store
