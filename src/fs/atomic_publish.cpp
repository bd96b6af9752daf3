/*
 * Moves a path into place with the kernel's no-replace rename and, when that flag is refused for a
 * regular file, with a hard link followed by an unlink. Each errno is captured before a later call
 * can overwrite it, so the caller gets the error of the step that failed.
 */
#include "fs/atomic_publish.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillop::fs {

namespace {

// Every value maps to invalid_argument, so callers can compare with std::errc while the message
// stays specific.
class PathErrorCategory : public std::error_category {
 public:
  char const* name() const noexcept override { return "path"; }
  std::string message(int) const override { return "path contains NUL"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

std::error_code path_contains_nul() {
  // Static because an error_code keeps a pointer to its category; the value 1 is nonzero, so the
  // code tests as an error.
  static PathErrorCategory const category;
  return std::error_code(1, category);
}

bool has_nul(std::filesystem::path const& path) {
  return path.native().find('\0') != std::string::npos;
}

std::error_code errno_code() {
  return std::error_code(errno, std::system_category());
}

}  // namespace

std::expected<void, std::error_code> publish_by_link(std::filesystem::path const& source,
                                                     std::filesystem::path const& destination) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) return std::unexpected(errno_code());
  // lstat judges a symbolic link itself, so a link is refused here like a folder.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  if (::link(source.c_str(), destination.c_str()) != 0) return std::unexpected(errno_code());
  if (::unlink(source.c_str()) != 0) {
    auto const error = errno_code();
    // Undo, so that the caller sees one outcome: published, or nothing changed.
    ::unlink(destination.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> rename_no_replace(std::filesystem::path const& source,
                                                       std::filesystem::path const& destination) {
  // The system calls would stop at the NUL and act on a shorter path.
  if (has_nul(source) || has_nul(destination)) return std::unexpected(path_contains_nul());
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return {};
  int const error = errno;
  // EEXIST leaves here, so an occupied destination never reaches the fall-back.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return std::unexpected(std::error_code(error, std::system_category()));
  struct stat info {};
  if (::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return publish_by_link(source, destination);
  return std::unexpected(std::error_code(error, std::system_category()));
}

}  // namespace quillop::fs
