#pragma once

// Flushing a file or a folder to the storage device on request (the interface asks for it
// after it has written a file of its own).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::fs {

// fsync(2) on `fd`, again while a signal interrupts it; its result (errno is set on failure).
int fsync_retrying(int fd);

// Which wording the fsync command's errors use; it does not check what `path` really is.
enum class FsyncTarget { file, directory };

// Opens `path` read-only and flushes it to the storage device; blocks the calling thread.
// Errors: "[config-io] Cannot open dir for fsync: " / "[config-io] Cannot fsync dir: " (or
// "file" in place of "dir") followed by the system's text.
std::expected<void, std::string> fsync_path_blocking(std::string const& path, FsyncTarget target);

// `fsync_path_blocking` on the blocking pool, awaited; work that does not
// complete gives "[config-io] fsync task failed: " + its text. `runtime` must outlive it.
boost::asio::awaitable<std::expected<void, std::string>> fsync_path(runtime::Runtime& runtime, std::string path,
                                                                    FsyncTarget target);

}  // namespace quillop::fs
