#pragma once

// The unified log's two interface commands. They are plain functions until the IPC table
// exists; the table maps the camelCase arguments onto these parameters and answers null on
// success or the error text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::logger {

// Records a start-up stage reported by a window's page script or the interface as one
// "[boot] stage=... window=..." line (Error level for failure stages). Fails, logging
// nothing, with "Unknown renderer boot stage: {stage}" or "Invalid renderer window label".
std::expected<void, std::string> cmd_record_renderer_boot_event(std::string_view stage, std::string_view window_label,
                                                                std::optional<std::string_view> detail);

// Which wording the fsync command's errors use; it does not check what `path` really is.
enum class FsyncTarget { file, directory };

// Opens `path` read-only and flushes it to the storage device. Blocking: the IPC layer runs
// it on the blocking pool (and reports a failure of that work as
// "[config-io] fsync task failed: " + text).
std::expected<void, std::string> cmd_fsync_path(std::string const& path, FsyncTarget target);

}  // namespace quillop::logger
