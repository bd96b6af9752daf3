#pragma once

// The interface's task document commands, over the task's folder "~/.quillop/tasks/{id}":
// `cmd_task_read_doc {id, doc}` answers the document as text ("" when it does not exist),
// `cmd_task_write_doc {id, doc, content}` replaces "task" or "verify" through the store (the
// status check, the document and the task's `updatedAt` in one step; "progress" and
// "alignment" belong to the agents and are refused before the task is looked at), and
// `cmd_task_open_docs_dir {id}` creates the folder and hands it to the application's
// `framework::ShellOpen`, answering as soon as the opener has started. Every command refuses a
// task the store does not know (its not_found error as JSON text) and a system-managed one.
// File work and the opener's start run on the blocking pool.

#include <vector>

#include "framework/command.hpp"

namespace quillop::task_board {

std::vector<framework::Command> doc_commands();

}  // namespace quillop::task_board
