#pragma once

// The status machine of a task and the pieces of a status move that need no store: which
// moves are legal, which refusals a move meets and in what order, the history entry it
// records, and what entering a status sets off.
//
// Legal moves: todo → running; running → verifying, done, blocked, stopped; verifying →
// running, done, blocked, stopped; done → todo, archived; blocked, stopped, archived → todo.
// Nothing leads to "deleted" (deletion is its own operation) and nothing leaves it; a move to
// the same status is illegal.
//
// Entering done, blocked, stopped or archived stops the task in the scheduler; entering
// stopped or archived also clears a pending detector activation. No move starts the
// scheduler: callers that move a task to running arm it themselves.
//
// Everything here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "task_center/status_transition.hpp"
#include "task_center/task.hpp"
#include "task_center/task_enums.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

bool is_transition_legal(task_center::TaskStatus from, task_center::TaskStatus to);

// The refusal of a move to "deleted", given before any task is looked at.
std::string deleted_target_refusal();

// The sessions `task` will protect once it is in `target`: what the move must lock.
std::vector<std::string> sessions_protected_after_move(task_center::Task const& task,
                                                       task_center::TaskStatus target);

// The refusals a stored task meets, in order: soft-deleted, a move outside the table, an
// agent not coming through the CLI (not for "archived"), a rerun of an attached-session task,
// an archive by anyone but the user. The error is the text the operation answers.
std::expected<void, std::string> check_status_move(task_center::Task const& task,
                                                   TaskUpdateStatusInput const& input);

// The history entry of a move from `from` made at `now_ms`.
task_center::StatusTransition status_move_entry(task_center::TaskStatus from,
                                                TaskUpdateStatusInput const& input,
                                                std::int64_t now_ms);

// `task` in the target status: status, updatedAt and one new history entry; nothing else.
task_center::Task apply_status_move(task_center::Task task,
                                    task_center::StatusTransition const& entry);

// "[task] status {id}: {from} → {to} (actor={actor}, source=Some(\"ui\"))" (or source=None).
std::string status_move_log_line(std::string_view task_id,
                                 task_center::StatusTransition const& entry);

// Whether entering `target` stops the task in the scheduler.
bool status_stops_scheduler(task_center::TaskStatus target);

// Whether entering `target` clears a pending activation of a task with a command detector.
bool status_clears_pending_activation(task_center::TaskStatus target);

// The text a failed clean-up of a pending activation answers.
std::string pending_activation_cleanup_failure(std::string_view error);

}  // namespace quillop::task_store
