#pragma once

// Single files by absolute path, outside any workspace: write text, read text, read base64,
// delete, open with the desktop's opener. Every command but the opener passes the path
// through the shared path check (file_path_check.hpp) and works on the normalised path it
// answers; error texts show the path as sent.
//
// Reads take regular files only, opened without blocking (a named pipe would otherwise hold a
// thread for good), of at most 50 MiB. A write goes to a temporary sibling at the file's real
// location (links resolved) that is renamed over it, keeping the file's permission bits, so
// a failed write leaves the old file whole.

#include "framework/command.hpp"

#include <cstdint>

namespace quillop::workspace_files::plain_files {

// The most a read takes: 50 MiB.
inline constexpr std::uint64_t kReadLimitBytes = 52'428'800;

// {"path", "content"}: creates the missing folders above the file ("Failed to create
// directory: " + system text) and replaces or creates it ("Failed to write <path>: " + system
// text, also "Not a regular file" for a folder, pipe or device in its place). Answers null.
framework::CommandResult cmd_write_workspace_file(framework::CommandCall const& call);

// {"path"}: the file's text, or null when nothing is there. "Failed to read <path>: " + "Not
// a regular file", "File too large to preview (max 50 MB)", "File is not valid UTF-8: " + the
// fault, or the system's text.
framework::CommandResult cmd_read_workspace_file(framework::CommandCall const& call);

// {"path"}: the file's bytes in standard base64; a missing file fails like any other read.
framework::CommandResult cmd_read_file_base64(framework::CommandCall const& call);

// {"path"}: removes the file (not a folder); true when it was removed, false when nothing was
// there; "Failed to delete <path>: " + system text.
framework::CommandResult cmd_delete_workspace_file(framework::CommandCall const& call);

// {"path"}: hands the canonical path of an existing regular file (relative paths against the
// current folder, links resolved; no shared path check) to the application's
// `framework::ShellOpen`, answering null once the opener has started. "Invalid path '<path>':
// " + system text, "Not a file: <canonical>", "Failed to open <canonical>: " + the opener's
// failure.
framework::CommandResult cmd_open_file(framework::CommandCall const& call);

}  // namespace quillop::workspace_files::plain_files
