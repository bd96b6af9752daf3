#include "cron_task/task_center_link.hpp"

#include <utility>

namespace quillop::cron_task {

void TaskCenterHandle::install(std::shared_ptr<TaskCenterLink> link) {
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

void TaskCenterHandle::clear() {
  std::shared_ptr<TaskCenterLink> gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::move(link_);
  }
  // The last reference may go here; its destructor runs outside the lock.
}

std::shared_ptr<TaskCenterLink> TaskCenterHandle::get() const {
  std::lock_guard lock(mutex_);
  return link_;
}

}  // namespace quillop::cron_task
