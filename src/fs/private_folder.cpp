/*
 * Makes a folder, or takes one found in place, and accepts it only after looking at its owner,
 * kind and mode. A folder just made passes through the same checks as an old one.
 */
#include "fs/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillop::fs {
namespace {

constexpr mode_t kPrivate = S_IRWXU;

std::unexpected<PrivateFolderFault> failed(int error) {
  return std::unexpected(PrivateFolderFault{.kind = PrivateFolderFault::Kind::failed,
                                            .owner = 0,
                                            .error = std::error_code(error, std::system_category())});
}

std::unexpected<PrivateFolderFault> foreign(uid_t owner) {
  return std::unexpected(PrivateFolderFault{.kind = PrivateFolderFault::Kind::foreign, .owner = owner, .error = {}});
}

}  // namespace

std::expected<void, PrivateFolderFault> make_private_folder(std::filesystem::path const& folder) {
  uid_t const user = ::geteuid();
  struct stat place {};
  // `lstat` sees a link itself, so the link's owner can be judged before it is followed.
  if (::lstat(folder.c_str(), &place) != 0) {
    if (errno != ENOENT) return failed(errno);
    std::error_code error;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return failed(error.value());
    // The umask may take bits off this mode; the comparison with 0700 below then puts them back.
    if (::mkdir(folder.c_str(), kPrivate) != 0 && errno != EEXIST) return failed(errno);
    // Made here or by a racing start: judged below like any folder found in place.
    if (::lstat(folder.c_str(), &place) != 0) return failed(errno);
  }
  if (S_ISLNK(place.st_mode) && place.st_uid != user) return foreign(place.st_uid);
  // Only a link needs a second look: for anything else the first look saw the folder itself.
  struct stat target = place;
  if (S_ISLNK(place.st_mode) && ::stat(folder.c_str(), &target) != 0) return failed(errno);
  if (!S_ISDIR(target.st_mode)) return failed(ENOTDIR);
  if (target.st_uid != user) return foreign(target.st_uid);
  // The mask includes the set-id and sticky bits, so 02700 is tightened as well as 0755.
  if ((target.st_mode & 07777) != kPrivate) {
    if (::chmod(folder.c_str(), kPrivate) != 0) return failed(errno);
    // Looked at again so that the last check judges the mode the file system really kept, not the
    // one asked for.
    if (::stat(folder.c_str(), &target) != 0) return failed(errno);
  }
  if ((target.st_mode & (S_IWGRP | S_IWOTH)) != 0) return foreign(target.st_uid);
  return {};
}

}  // namespace quillop::fs
