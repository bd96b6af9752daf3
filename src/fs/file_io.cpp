#include "fs/file_io.hpp"

#include "base/os_error.hpp"
#include "fs/fsync.hpp"
#include "fs/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace quillop::fs {
namespace {

// Tries with later counters when a temporary of the same name is left from an earlier
// process that had this process's id, or was planted there (a link to write through).
constexpr int kTemporaryNameAttempts = 1000;

std::atomic<std::uint64_t> temporary_counter{0};

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

std::unexpected<WriteFailure> failure(WriteStep step, std::error_code error) {
  return std::unexpected(WriteFailure{.step = step, .error = error});
}

// The folder that holds `path`: its parent, or the current folder for a bare name.
std::filesystem::path folder_of(std::filesystem::path const& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}


// Everything left to read from `fd`; `size_hint` only reserves.
std::expected<std::string, std::error_code> read_to_end(int fd, off_t size_hint) {
  std::string content;
  // The size is a hint only: the file may grow or shrink while it is read.
  if (size_hint > 0) content.reserve(static_cast<std::size_t>(size_hint));
  char buffer[64 * 1024];
  while (true) {
    ssize_t const length = ::read(fd, buffer, sizeof buffer);
    if (length == 0) return content;
    if (length < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    content.append(buffer, static_cast<std::size_t>(length));
  }
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      // Nothing taken and no reason given: report it rather than try forever.
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::expected<std::string, std::error_code> read_file(std::filesystem::path const& path) {
  return read_regular_file(path, LastLink::follow);
}

std::expected<std::string, std::error_code> read_regular_file(std::filesystem::path const& path, LastLink last_link) {
  int const flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (last_link == LastLink::refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return read_to_end(fd.get(), info.st_size);
}

std::string regular_file_error_text(std::error_code const& error) {
  if (error == std::errc::invalid_argument) return "not a regular file (a pipe, socket or device)";
  if (error == std::errc::too_many_symbolic_link_levels) return "a symbolic link, not followed";
  return base::os_error_text(error);
}

bool is_missing_file(std::error_code const& error) {
  return error == std::errc::no_such_file_or_directory;
}

std::string temporary_sibling_name(std::string_view file_name, std::int64_t process_id, std::uint64_t counter) {
  return fmt::format(".{}.quillop-{}-{}.tmp", file_name, process_id, counter);
}

StagedWrite::StagedWrite(std::filesystem::path target, std::filesystem::path temporary, Durability durability)
    : target_(std::move(target)), temporary_(std::move(temporary)), durability_(durability) {}

StagedWrite::StagedWrite(StagedWrite&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      durability_(other.durability_),
      pending_(std::exchange(other.pending_, false)) {}

StagedWrite::~StagedWrite() {
  if (pending_) ::unlink(temporary_.c_str());
}

std::expected<StagedWrite, WriteFailure> StagedWrite::stage(std::filesystem::path const& target,
                                                            std::string_view bytes, WriteOptions const& options) {
  return stage(target, bytes, options, {});
}

std::expected<StagedWrite, WriteFailure> StagedWrite::stage(std::filesystem::path const& target,
                                                            std::string_view bytes, WriteOptions const& options,
                                                            std::function<void()> const& while_flushing) {
  auto const name = target.filename();
  if (name.empty() || name == "." || name == "..")
    return failure(WriteStep::create_temporary, std::make_error_code(std::errc::invalid_argument));
  auto const folder = target.parent_path();
  auto const process_id = static_cast<std::int64_t>(::getpid());

  std::filesystem::path temporary;
  UniqueFd fd;
  if (!options.temporary_name.empty()) {
    std::filesystem::path const chosen(options.temporary_name);
    if (chosen.has_parent_path() || chosen == "." || chosen == "..")
      return failure(WriteStep::create_temporary, std::make_error_code(std::errc::invalid_argument));
    temporary = folder / chosen;
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd) return failure(WriteStep::create_temporary, last_error());
  } else if (!options.locked_temporary_suffix.empty()) {
    temporary = target;
    temporary += options.locked_temporary_suffix;
    // Removed and made anew rather than truncated, so that the new file gets the mode asked
    // for, not the one the leftover had.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return failure(WriteStep::create_temporary, last_error());
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd) return failure(WriteStep::create_temporary, last_error());
  }
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd; ++attempt) {
    temporary = folder / temporary_sibling_name(name.native(), process_id, temporary_counter.fetch_add(1));
    int const opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (opened < 0 && errno != EEXIST) return failure(WriteStep::create_temporary, last_error());
    fd.reset(opened);
  }
  if (!fd) return failure(WriteStep::create_temporary, std::make_error_code(std::errc::file_exists));
  // From here on the temporary is removed on every failure, by the staged write's destructor.
  StagedWrite staged(target, std::move(temporary), options.durability);
  // On the descriptor, not the name: the name could be swapped for a link meanwhile.
  if (options.mode_rule == ModeRule::exact && ::fchmod(fd.get(), options.mode) != 0)
    return failure(WriteStep::create_temporary, last_error());

  if (!write_all(fd.get(), bytes)) return failure(WriteStep::write_temporary, last_error());
  if (while_flushing) {
    // Only a request to start the write-out (a file system without it still flushes
    // below): the device works through the bytes while the caller's work runs.
    if (options.durability != Durability::none) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    while_flushing();
  }
  if (options.durability != Durability::none && fsync_retrying(fd.get()) != 0)
    return failure(WriteStep::sync_temporary, last_error());
  // A failed close can be the first report of a failed write (on network file systems).
  if (::close(fd.release()) != 0) return failure(WriteStep::write_temporary, last_error());
  return staged;
}

std::expected<void, WriteFailure> StagedWrite::commit() {
  if (!std::exchange(pending_, false))
    return failure(WriteStep::replace, std::make_error_code(std::errc::invalid_argument));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    auto const error = last_error();
    ::unlink(temporary_.c_str());
    return failure(WriteStep::replace, error);
  }
  if (durability_ != Durability::file_and_folder) return {};
  UniqueFd folder(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return failure(WriteStep::open_folder, last_error());
  if (fsync_retrying(folder.get()) != 0) return failure(WriteStep::sync_folder, last_error());
  return {};
}

WriteOptions options_keeping_mode(std::filesystem::path const& target) {
  struct stat former {};
  if (::stat(target.c_str(), &former) != 0 || !S_ISREG(former.st_mode)) return {};
  return {.mode = static_cast<mode_t>(former.st_mode & 0777), .mode_rule = ModeRule::exact};
}

std::expected<void, WriteFailure> write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                                                        WriteOptions const& options) {
  auto staged = StagedWrite::stage(path, bytes, options);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

std::expected<void, std::error_code> write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                                                           Durability durability) {
  auto written = write_file_atomically(path, bytes, WriteOptions{.durability = durability});
  if (!written) return std::unexpected(written.error().error);
  return {};
}

}  // namespace quillop::fs
