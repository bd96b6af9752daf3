#pragma once

// The user's image attachments: `cmd_prepare_user_image_attachments`.
//
// {"sessionId","paths"}: copies each acceptable image (png, jpg, jpeg, gif, webp by the name's
// extension, at most 10 MiB, a regular file that is not a link and passes the external read
// check) into `<home>/.quillop/attachments/<sessionId>/<uuid>.<ext>` and answers a
// `user_attachments::PrepareUserImageAttachmentsResponse`, one record per path in order.
// The whole call fails, before any file is touched, with "paths is required" for an empty
// list or "Invalid session id for attachment path". The user's files are never changed and a
// copy never overwrites anything: each is created exclusively under a fresh name.
//
// The file is opened without following a link and without blocking, and its handle is checked
// again ("symlink", "not_regular", "too_large"), so a link or a named pipe swapped in after
// the entry was checked is refused rather than copied or left to stall the call. Runs on the
// blocking pool, one path after another.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> attachment_commands();

// Why a source was not copied: the answer's "code" and "message".
struct SourceRefusal {
  std::string code;
  std::string message;
};

// The bytes of the source at `path`, whose entry has already passed the checks by path: the
// file is opened without following a link ("symlink") and without blocking, its handle must
// show a regular file ("not_regular") of at most 10 MiB ("too_large"), and at most one byte
// more is read (more than 10 MiB read is "too_large" too). Other failures: "open_failed",
// "read_failed". Blocking file work.
std::expected<std::string, SourceRefusal> read_source_by_handle(std::filesystem::path const& path);

}  // namespace quillop::workspace_files
