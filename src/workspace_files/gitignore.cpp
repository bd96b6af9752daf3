#include "workspace_files/gitignore.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "fs/unique_fd.hpp"
#include "runtime/clock.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/path_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quillop::workspace_files::gitignore {
namespace {

namespace stdfs = std::filesystem;
using quillop::fs::UniqueFd;
using quillop::fs::file_lock::FileLockError;

std::unexpected<FileLockError> io_failure(std::string text) {
  return std::unexpected(FileLockError::io(std::move(text)));
}

std::unexpected<FileLockError> io_failure_from_errno(int error_number) {
  return io_failure(base::os_error_text(error_number));
}

bool write_all(int fd, std::string_view bytes, int& error_number) {
  while (!bytes.empty()) {
    ssize_t const written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool read_all(int fd, std::string& out, int& error_number) {
  char buffer[65536];
  while (true) {
    ssize_t const count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    if (count == 0) return true;
    out.append(buffer, static_cast<size_t>(count));
  }
}

// Opens the real file behind an existing `.gitignore`, resolved beneath the root held open:
// its location must lie inside the workspace, and it is opened through the descriptor that
// resolved it, so nothing swapped in on the way afterwards (a link, a pipe) is followed or
// waited on. A pipe or a device is refused before it is opened. An append writes in place, so
// a file that is also known under another name (a hard link to `~/.bashrc`) is refused for it.
std::expected<UniqueFd, FileLockError> open_existing(stdfs::path const& root, int flags) {
  auto held = path_safety::open_existing_inside_workspace(root, ".gitignore");
  if (!held) return io_failure(held.error());
  struct stat info {};
  if (::fstat(held->fd.get(), &info) != 0) return io_failure_from_errno(errno);
  if (!S_ISREG(info.st_mode)) return io_failure("Not a regular file");
  if ((flags & O_ACCMODE) != O_RDONLY && info.st_nlink > 1)
    return io_failure(".gitignore has more than one hard link; refusing to change it in place");
  auto fd = quillop::fs::reopen(held->fd.get(), flags | O_NONBLOCK);
  if (!fd) return io_failure(base::os_error_text(fd.error()));
  return std::move(*fd);
}

bool holds_line(std::string_view text, std::string_view wanted) {
  while (!text.empty()) {
    auto const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos)
      line.remove_suffix(1);
    if (text::trim(line) == wanted) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

std::chrono::milliseconds milliseconds(std::chrono::nanoseconds span) {
  return runtime::clock_span(span);
}

}  // namespace

std::expected<GitignoreResult, FileLockError> apply_gitignore_pattern(stdfs::path const& root,
                                                                      std::string_view pattern) {
  stdfs::path const path = root / ".gitignore";
  std::string const line = std::string(pattern) + "\n";
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    // Exclusive, so an entry planted since the look (a link included) is never written
    // through; such an entry is then treated as the existing file below.
    UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (created.valid()) {
      int error_number = 0;
      if (!write_all(created.get(), line, error_number)) return io_failure_from_errno(error_number);
      return GitignoreResult{.added = true, .reason = "created new .gitignore"};
    }
    if (errno != EEXIST) return io_failure_from_errno(errno);
  }

  std::string content;
  {
    auto reader = open_existing(root, O_RDONLY);
    if (!reader) return std::unexpected(reader.error());
    int error_number = 0;
    if (!read_all(reader->get(), content, error_number)) return io_failure_from_errno(error_number);
  }
  if (!text::is_valid_utf8(content)) return io_failure(".gitignore is not valid UTF-8");
  if (holds_line(content, text::trim(pattern)))
    return GitignoreResult{.added = false, .reason = "pattern already exists"};

  auto writer = open_existing(root, O_WRONLY | O_APPEND);
  if (!writer) return std::unexpected(writer.error());
  std::string const addition = (content.empty() || content.back() != '\n' ? "\n" : "") + line;
  int error_number = 0;
  if (!write_all(writer->get(), addition, error_number)) return io_failure_from_errno(error_number);
  return GitignoreResult{.added = true, .reason = "appended"};
}

std::expected<GitignoreResult, std::string> add_gitignore_pattern(std::string_view workspace,
                                                                  std::string_view pattern,
                                                                  Timings const& timings) {
  if (text::is_blank(pattern)) return std::unexpected(std::string("pattern is required"));
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(root.error());
  quillop::fs::file_lock::FileLockOptions const options{
      .timeout = milliseconds(timings.gitignore_lock_wait),
      .stale_after = milliseconds(timings.gitignore_lock_stale),
      .poll = milliseconds(timings.gitignore_lock_poll),
  };
  auto applied = quillop::fs::file_lock::with_file_lock_blocking(
      *root / ".gitignore.lock", options, [&] { return apply_gitignore_pattern(*root, pattern); });
  if (!applied) return std::unexpected("Failed to lock .gitignore: " + applied.error().text());
  return std::move(*applied);
}

}  // namespace quillop::workspace_files::gitignore
