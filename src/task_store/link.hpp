#pragma once

// How the task store reaches the layers below it that ask about tasks: the cron surface's
// `TaskCenterLink` (its store half answered by the store; the scheduler, run and trigger
// members answer as an application without a scheduler does), and the process's one
// published store.
//
// Thread-safety: every function may be called from any thread; the link's members from any
// task of the runtime.

#include <memory>
#include <string>
#include <string_view>

#include "cron_task/task_center_link.hpp"

namespace quillop::task_store {

class TaskStore;

// The text of a run asked for while no scheduler runs.
inline constexpr std::string_view kSchedulerUnavailable = "task scheduler not initialized";

// The cron surface's link over `store`.
std::shared_ptr<cron_task::TaskCenterLink> make_task_center_link(std::shared_ptr<TaskStore> store);

// Makes `store` the process's one store unless one is already published (first wins): true
// when this call published it.
bool publish_task_store(std::shared_ptr<TaskStore> store);
// The published store; none before the first `publish_task_store`.
std::shared_ptr<TaskStore> published_task_store();

}  // namespace quillop::task_store
