#pragma once

// The unified log's two interface commands. They are plain functions until the IPC table
// exists; the table maps the camelCase arguments onto these parameters and answers null on
// success or the error text.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::log {

// Records a start-up stage reported by a window's page script or the interface as one
// "[boot] stage=... window=..." line (Error level for failure stages). Fails, logging
// nothing, with "Unknown renderer boot stage: {stage}" or "Invalid renderer window label".
std::expected<void, std::string> cmd_record_renderer_boot_event(std::string_view stage, std::string_view window_label,
                                                                std::optional<std::string_view> detail);

// Which wording the fsync command's errors use; it does not check what `path` really is.
enum class FsyncTarget { file, directory };

// Opens `path` read-only and flushes it to the storage device; blocks the calling thread.
// Errors: "[config-io] Cannot open dir for fsync: " / "[config-io] Cannot fsync dir: " (or
// "file" in place of "dir") followed by the system's text.
std::expected<void, std::string> fsync_path_blocking(std::string const& path, FsyncTarget target);

// The command: `fsync_path_blocking` on the blocking pool, awaited; work that does not
// complete gives "[config-io] fsync task failed: " + its text. `runtime` must outlive it.
boost::asio::awaitable<std::expected<void, std::string>> cmd_fsync_path(runtime::Runtime& runtime, std::string path,
                                                                        FsyncTarget target);

}  // namespace quillop::log
