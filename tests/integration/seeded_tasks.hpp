#pragma once

// Tasks the app tests write into tasks.jsonl before a start, as the interface would have
// made them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/app_process.hpp"
#include "task_center/task.hpp"

namespace quillop::integration {

// Milliseconds since the Unix epoch, by the system clock the application reads too.
std::int64_t now_ms();

// A task made an hour ago in `workspace` and moved from todo to `status` at once: its history
// holds the creation and, unless it is still todo, that move.
task_center::Task seeded_task(std::string const& id, std::string name,
                              std::filesystem::path const& workspace,
                              task_center::TaskExecutionMode mode, task_center::TaskStatus status);

// Writes `tasks` as the home's tasks.jsonl, each with `prompt` as its task.md.
void write_seeded_tasks(TemporaryHome const& home, std::vector<task_center::Task> const& tasks,
                        std::string_view prompt);

// The task `id` as the home's tasks.jsonl holds it now.
std::optional<task_center::Task> stored_task(TemporaryHome const& home, std::string const& id);

}  // namespace quillop::integration
