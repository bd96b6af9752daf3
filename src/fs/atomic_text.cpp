#include "fs/atomic_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.hpp"
#include "fs/fsync.hpp"

namespace quillop::fs {

namespace {

std::string errno_text() {
  return base::os_error_text(errno);
}

void remove_quietly(std::filesystem::path const& path) {
  (void)::unlink(path.c_str());
}

}  // namespace

std::filesystem::path atomic_temporary_path(std::filesystem::path const& path) {
  auto temporary = path;
  temporary.replace_extension("tmp");
  return temporary;
}

std::expected<std::filesystem::path, std::string> write_atomic_temporary(
    std::filesystem::path const& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected("Failed to create dir: " + base::os_error_text(error));
  }
  auto temporary = atomic_temporary_path(path);
  int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    auto const reason = errno_text();
    remove_quietly(temporary);
    return std::unexpected("open tmp: " + reason);
  }
  auto const fail = [&](std::string prefix) -> std::expected<std::filesystem::path, std::string> {
    auto reason = errno_text();
    ::close(fd);
    remove_quietly(temporary);
    return std::unexpected(std::move(prefix) + reason);
  };
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t const written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail("write tmp: ");
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (fs::fsync_retrying(fd) != 0) return fail("sync tmp: ");
  ::close(fd);
  return temporary;
}

std::expected<void, std::string> publish_atomic_temporary(std::filesystem::path const& temporary,
                                                          std::filesystem::path const& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto const reason = errno_text();
    remove_quietly(temporary);
    return std::unexpected("rename: " + reason);
  }
  return {};
}

std::expected<void, std::string> write_atomic_text(std::filesystem::path const& path,
                                                   std::string_view text) {
  auto temporary = write_atomic_temporary(path, text);
  if (!temporary) return std::unexpected(temporary.error());
  return publish_atomic_temporary(*temporary, path);
}

}  // namespace quillop::fs
