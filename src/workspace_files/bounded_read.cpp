#include "workspace_files/bounded_read.hpp"

#include "fs/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace quillop::workspace_files::bounded_read {
namespace {

std::unexpected<ReadFault> fault(ReadStep step, int error_number = 0) {
  return std::unexpected(ReadFault{.step = step, .error_number = error_number});
}

}  // namespace

std::expected<fs::UniqueFd, ReadFault> hold_file(std::filesystem::path const& path) {
  fs::UniqueFd held(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!held) return fault(ReadStep::status, errno);
  return held;
}

std::expected<std::uint64_t, ReadFault> regular_file_size(int held) {
  struct stat status {};
  if (::fstat(held, &status) != 0) return fault(ReadStep::status, errno);
  if (!S_ISREG(status.st_mode)) return fault(ReadStep::not_regular);
  return static_cast<std::uint64_t>(status.st_size);
}

std::expected<std::string, ReadFault> read_regular_file(int held, std::uint64_t size_hint, std::uint64_t limit) {
  struct stat opened {};
  // The held file's kind first: a pipe or a device is refused without being opened.
  if (::fstat(held, &opened) != 0) return fault(ReadStep::open, errno);
  if (!S_ISREG(opened.st_mode)) return fault(ReadStep::not_regular);
  // A descriptor already open for reading is read as it is; an `O_PATH` one is opened anew,
  // without blocking all the same: the open must not wait whatever the file is.
  fs::UniqueFd reopened_file;
  int file = held;
  if ((::fcntl(held, F_GETFL) & O_PATH) != 0) {
    auto reopened = fs::reopen(held, O_RDONLY | O_NONBLOCK);
    if (!reopened) return fault(ReadStep::open, reopened.error().value());
    reopened_file = std::move(*reopened);
    file = reopened_file.get();
    if (::fstat(file, &opened) != 0) return fault(ReadStep::open, errno);
  }
  if (!S_ISREG(opened.st_mode)) return fault(ReadStep::not_regular);
  if (static_cast<std::uint64_t>(opened.st_size) > limit) return fault(ReadStep::too_large);
  ::fcntl(file, F_SETFL, ::fcntl(file, F_GETFL) & ~O_NONBLOCK);

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(size_hint, limit)));
  // One byte past the limit tells a file that grew since its size was read.
  std::uint64_t const cap = limit + 1;
  char buffer[64 * 1024];
  while (bytes.size() < cap) {
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - bytes.size()));
    ssize_t const count = ::read(file, buffer, want);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fault(ReadStep::read, errno);
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  if (bytes.size() > limit) return fault(ReadStep::too_large);
  return bytes;
}

std::string too_large_text(std::uint64_t limit_bytes) {
  return fmt::format("File too large to preview (max {} MB)", limit_bytes / (1024 * 1024));
}

}  // namespace quillop::workspace_files::bounded_read
