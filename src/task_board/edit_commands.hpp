#pragma once

// The task board's changes: create a task (directly or from an alignment session) and mark
// the thought it came from, prepare an alignment session's folder, edit a task's fields, move
// it between statuses, archive it, soft-delete it (taking it off its thought) and bind a chat
// session to it.
//
// Each command is a short sequence over the store; validation, status rules, persistence,
// notifications and "task:status-changed" are the store's. Every command that names an
// existing task passes the store's gate first (`get_ordinary`: unknown ids and system-managed
// jobs are refused, deleted tasks pass). A store error is answered unchanged; a task is
// answered in its line form.
//
// Locks, where several are held, in this order: the task's control lock (taken by the status
// move itself, and by the store's own operations for update, archive and delete, after the
// gate), then session lifecycle locks (sorted, several at once), then the store's lock. The
// thought store is reached only after the task store's operation has returned. A session
// bound by the append is announced ("task:session-appended") after every lock is released.

#include <vector>

#include "framework/command.hpp"

namespace quillop::task_board {

std::vector<framework::Command> edit_commands();

}  // namespace quillop::task_board
