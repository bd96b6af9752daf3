#include "workspace_files/dir_copy.hpp"

#include "fs/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quillop::workspace_files {
namespace {

namespace stdfs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

// `name` opened as a folder inside `parent`, never through a link: a link standing where a
// folder goes is unlinked and a real folder made in its place, so the copy cannot be carried
// to wherever the link leads. Another entry of that name (a file) is an error.
std::expected<fs::UniqueFd, std::error_code> open_child_folder(int parent, char const* name) {
  for (int attempt = 0;; ++attempt) {
    if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    fs::UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) return folder;
    auto const failure = last_error();
    struct stat present {};
    if (attempt > 0 || (errno != ELOOP && errno != ENOTDIR) ||
        ::fstatat(parent, name, &present, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(present.st_mode))
      return std::unexpected(failure);
    if (::unlinkat(parent, name, 0) != 0) return std::unexpected(last_error());
  }
}

// `name` inside `parent` opened for writing, created with `mode` or truncated, never through a
// link: a link in its place is unlinked first and its target left as it is. Only a regular
// file is written; the open does not wait on a named pipe.
std::expected<fs::UniqueFd, std::error_code> open_child_file(int parent, char const* name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    fs::UniqueFd file(::openat(parent, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (file) {
      struct stat opened {};
      if (::fstat(file.get(), &opened) != 0) return std::unexpected(last_error());
      if (!S_ISREG(opened.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
      return file;
    }
    auto const failure = last_error();
    struct stat present {};
    if (attempt > 0 || errno != ELOOP || ::fstatat(parent, name, &present, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(present.st_mode))
      return std::unexpected(failure);
    if (::unlinkat(parent, name, 0) != 0) return std::unexpected(last_error());
  }
}

// Copies the regular file `source` (not a link) over `name` in `parent`, with its permission bits.
std::expected<void, std::error_code> copy_file_into(stdfs::path const& source, int parent, char const* name) {
  fs::UniqueFd input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!input) return std::unexpected(last_error());
  struct stat source_status {};
  if (::fstat(input.get(), &source_status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(source_status.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
  mode_t const mode = source_status.st_mode & 07777;
  auto output = open_child_file(parent, name, mode);
  if (!output) return std::unexpected(output.error());
  if (::fchmod(output->get(), mode) != 0) return std::unexpected(last_error());
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t const got = ::read(input.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      ssize_t const put = ::write(output->get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return std::unexpected(last_error());
      done += put;
    }
  }
}

// Copies the entries of `source` into the open folder `destination`. Every destination entry
// is reached through the folder's descriptor, so a link planted in the destination never
// takes the copy elsewhere.
std::expected<void, std::error_code> copy_tree_into(stdfs::path const& source, int destination) {
  std::error_code error;
  stdfs::directory_iterator entries(source, error);
  if (error) return std::unexpected(error);
  for (stdfs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return std::unexpected(error);
    auto const& entry = *entries;
    auto const name = entry.path().filename();
    if (name == "node_modules" || name == ".git") continue;
    auto const status = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    if (stdfs::is_symlink(status)) continue;
    if (stdfs::is_directory(status)) {
      auto folder = open_child_folder(destination, name.c_str());
      if (!folder) return std::unexpected(folder.error());
      if (auto copied = copy_tree_into(entry.path(), folder->get()); !copied) return copied;
      continue;
    }
    if (auto copied = copy_file_into(entry.path(), destination, name.c_str()); !copied) return copied;
  }
  if (error) return std::unexpected(error);
  return {};
}

std::expected<void, std::error_code> copy_tree(stdfs::path const& source,
                                               stdfs::path const& destination) {
  std::error_code error;
  stdfs::create_directories(destination, error);
  if (error) return std::unexpected(error);
  fs::UniqueFd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(last_error());
  return copy_tree_into(source, folder.get());
}

std::unexpected<DirCopyFailure> system_failure(std::error_code error) {
  return std::unexpected(DirCopyFailure{error, std::nullopt});
}

}  // namespace

std::expected<void, DirCopyFailure> copy_dir_entries(stdfs::path const& source,
                                                     stdfs::path const& destination) {
  std::error_code error;
  stdfs::directory_iterator entries(source, error);
  if (error) return system_failure(error);
  for (stdfs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return system_failure(error);
    auto const& entry = *entries;
    auto const status = entry.symlink_status(error);
    if (error) return system_failure(error);
    stdfs::path const target = destination / entry.path().filename();
    if (stdfs::is_directory(status)) {
      stdfs::create_directories(target, error);
      if (error) return system_failure(error);
      if (auto copied = copy_dir_entries(entry.path(), target); !copied) return copied;
      continue;
    }
    if (!stdfs::is_regular_file(status)) {
      return std::unexpected(
          DirCopyFailure{std::make_error_code(std::errc::not_supported), entry.path()});
    }
    stdfs::copy_file(entry.path(), target, stdfs::copy_options::overwrite_existing, error);
    if (error) return system_failure(error);
  }
  if (error) return system_failure(error);
  return {};
}

std::expected<void, std::error_code> copy_dir_recursive(stdfs::path const& source,
                                                        stdfs::path const& destination) {
  return copy_tree(source, destination);
}

std::expected<void, std::error_code> merge_dir_recursive(stdfs::path const& source,
                                                         stdfs::path const& destination) {
  return copy_tree(source, destination);
}

}  // namespace quillop::workspace_files
