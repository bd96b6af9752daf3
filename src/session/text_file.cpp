/*
 * Reads a file in blocks until end of file and returns the errno of the failing call as a generic
 * error code, which is what lets the missing-file test tell ENOENT from other failures.
 */
#include "session/text_file.hpp"

#include "fs/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillop::session {

std::expected<std::string, std::error_code> read_text_file(std::filesystem::path const& path) {
  // Opening a folder read-only succeeds on Linux; the error for it then comes from the first read.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string content;
  // The size is a hint only: the file may grow or shrink while it is read.
  if (struct stat info{}; ::fstat(fd.get(), &info) == 0 && info.st_size > 0)
    content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t const length = ::read(fd.get(), buffer, sizeof buffer);
    if (length == 0) return content;
    if (length < 0) {
      // A signal interrupted the read before any bytes arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    content.append(buffer, static_cast<std::size_t>(length));
  }
}

bool is_missing_file(std::error_code const& error) {
  return error == std::errc::no_such_file_or_directory;
}

}  // namespace quillop::session
