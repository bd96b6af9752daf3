/*
 * Flushes a path to the storage device, either on the calling thread or as a job on the runtime's
 * blocking pool that a coroutine awaits. A failed open or flush comes back as the job's own value,
 * while an exception out of the job is turned into an error text of its own.
 */
#include "fs/fsync.hpp"

#include "base/os_error.hpp"
#include "runtime/runtime.hpp"

#include <cerrno>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace quillop::fs {

int fsync_retrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

std::expected<void, std::string> fsync_path_blocking(std::string const& path, FsyncTarget target) {
  bool const directory = target == FsyncTarget::directory;
  // Read-only suits both targets, since a folder cannot be opened for writing.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(std::string(directory ? "[config-io] Cannot open dir for fsync: "
                                                 : "[config-io] Cannot open file for fsync: ") +
                           base::os_error_text(errno));
  }
  int const result = fsync_retrying(fd);
  // Read before `close`, which may overwrite errno.
  int const error = errno;
  ::close(fd);
  if (result != 0) {
    return std::unexpected(std::string(directory ? "[config-io] Cannot fsync dir: " : "[config-io] Cannot fsync file: ") +
                           base::os_error_text(error));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> fsync_path(runtime::Runtime& runtime, std::string path,
                                                                    FsyncTarget target) {
  // The job holds its own path, so it borrows nothing from the coroutine's frame.
  auto job = [path = std::move(path), target] { return fsync_path_blocking(path, target); };
  auto work = runtime.spawn_blocking(std::move(job));
  std::string failure;
  try {
    co_return co_await std::move(work);
  } catch (std::exception const& error) {
    failure = error.what();
  }
  co_return std::unexpected("[config-io] fsync task failed: " + failure);
}

}  // namespace quillop::fs
