#pragma once

// Tasks the app tests write into tasks.jsonl before a start, as the interface would have
// made them.

#include <cstdint>
#include <filesystem>
#include <string>

#include "task_center/task.hpp"

namespace quillop::integration {

// Milliseconds since the Unix epoch, by the system clock the application reads too.
std::int64_t now_ms();

// A task made an hour ago in `workspace` and moved from todo to `status` at once: its history
// holds the creation and, unless it is still todo, that move.
task_center::Task seeded_task(std::string const& id, std::string name,
                              std::filesystem::path const& workspace,
                              task_center::TaskExecutionMode mode, task_center::TaskStatus status);

}  // namespace quillop::integration
