/*
 * Builds tasks in memory, stores them in a test home and reads them back, with tasks.jsonl as the
 * only link between writing and reading. A task from seeded_task goes through write_seeded_tasks,
 * which turns it into one line of JSON, and stored_task later parses the file's current lines to
 * find it by id. Nothing is cached, so each read shows what the application has written since.
 */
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
  // 3'600'000 ms is one hour. updated_at copies this value instead of reading the clock again, so
  // the two are equal.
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

void write_seeded_tasks(TemporaryHome const& home, std::vector<task_center::Task> const& tasks,
                        std::string_view prompt) {
  std::string text;
  // The id names the folder of task.md, so ids must differ or the tasks would share one prompt
  // file. An empty list still writes an empty tasks.jsonl.
  for (auto const& task : tasks) {
    text += task.to_json_text() + "\n";
    home.write(".quillop/tasks/" + task.id + "/task.md", prompt);
  }
  home.write(".quillop/tasks.jsonl", text);
}

std::optional<task_center::Task> stored_task(TemporaryHome const& home, std::string const& id) {
  // Lines that do not parse are passed over, and the first line with the id wins. Without a match
  // the result is empty.
  for (auto const& line : nonempty_lines(read_text(home.data() / "tasks.jsonl")))
    if (auto task = task_center::Task::deserialize(line); task && task->id == id) return *task;
  return std::nullopt;
}

}  // namespace quillop::integration
