#pragma once

// The documents folder of a task: "~/.quillop/tasks/{id}", holding "task.md", "verify.md",
// "progress.md", "alignment.md", an alignment session's "metadata.json" and the task's
// "trigger-state.json". An id becomes a folder name only after `validate_safe_id`; every file
// of these folders is replaced through `write_atomic_text`.
//
// Plain functions without state; all may be called from any thread. Only
// `read_task_doc` and `write_atomic_text` touch the disk (and block).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/atomic_text.hpp"
#include "task_center/task_views.hpp"

namespace quillop::task_store {

// Whether `value` may become a folder name: 1 to 128 bytes, no leading ".", only ASCII
// letters, digits, "-" and "_", and no device name of the other desktop platform (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, in any case). `field` names the value in the messages.
std::expected<void, std::string> validate_safe_id(std::string_view value, std::string_view field);

// The folder of task `task_id` under the home folder's data folder; nothing is created.
// Errors: the id check's text, "cannot resolve quillop data dir for task docs".
std::expected<std::filesystem::path, std::string> task_docs_dir(std::string_view task_id);

// The document paths of a task; the optional ones only when the file exists now.
std::expected<task_center::TaskDocs, std::string> build_task_docs(std::string_view task_id);

// "task" -> "task.md", "verify", "progress", "alignment" likewise (exact match); anything else
// "unknown doc name: {name} (expected task|verify|progress|alignment)".
std::expected<std::string, std::string> task_doc_filename(std::string_view short_name);

// The text of document `file_name` in `folder`: the empty text when the file (or the folder)
// does not exist; otherwise "read {file_name}: " + why (a folder, a link, a pipe or a device
// in its place, no permission, text that is not UTF-8). A link is not followed and a pipe
// never waited on: agents write these folders. Blocking.
std::expected<std::string, std::string> read_task_doc(std::filesystem::path const& folder,
                                                      std::string const& file_name);

// The documents are replaced through a fresh temporary sibling, never through a link
// planted in the folder (fs/atomic_text).
using quillop::fs::atomic_temporary_path;
using quillop::fs::write_atomic_text;

}  // namespace quillop::task_store
