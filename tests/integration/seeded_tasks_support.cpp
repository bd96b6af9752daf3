#include "integration/seeded_tasks.hpp"

#include <chrono>

namespace quillop::integration {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

task_center::Task seeded_task(std::string const& id, std::string name,
                              std::filesystem::path const& workspace,
                              task_center::TaskExecutionMode mode, task_center::TaskStatus status) {
  task_center::Task task;
  task.id = id;
  task.name = std::move(name);
  task.executor = task_center::TaskExecutor::agent;
  task.workspace_id = "w-1";
  task.workspace_path = workspace.string();
  task.execution_mode = mode;
  task.status = status;
  task.created_at = now_ms() - 3'600'000;
  task.updated_at = task.created_at;
  task.dispatch_origin = task_center::TaskDispatchOrigin::direct;
  task.status_history.push_back(
      task_center::StatusTransition{.from = std::nullopt,
                                    .to = task_center::TaskStatus::todo,
                                    .at = task.created_at,
                                    .actor = task_center::TransitionActor::user,
                                    .message = std::nullopt,
                                    .source = std::nullopt});
  if (status != task_center::TaskStatus::todo)
    task.status_history.push_back(
        task_center::StatusTransition{.from = task_center::TaskStatus::todo,
                                      .to = status,
                                      .at = task.created_at,
                                      .actor = task_center::TransitionActor::user,
                                      .message = std::nullopt,
                                      .source = task_center::TransitionSource::ui});
  return task;
}

}  // namespace quillop::integration
