#pragma once

// A folder only its owner may use: the data folder and the framework log's folder. Another
// user who owns such a folder, or may write into it, could read what the program keeps
// there or put a socket or a file of their own in its place.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace quillop::fs {

struct PrivateFolderFault {
  enum class Kind {
    // The folder (or what a link at its place names) belongs to another user, or stays
    // writable by others after the tightening; `owner` is the owner's uid.
    foreign,
    // The folder could not be made, read or changed; `error` says why.
    failed,
  };
  Kind kind = Kind::failed;
  uid_t owner = 0;
  std::error_code error{};
};

// Makes `folder` private to this process's user. Missing, it is made (its missing parents
// with the usual mode) with mode 0700. Present, it must be a folder, or a link to one, owned
// (link and folder) by this process's effective user; it is then tightened to 0700 and must
// not be writable by group or others afterwards. Anything else is a fault and nothing of
// the folder is changed, except the tightening of one this user owns.
std::expected<void, PrivateFolderFault> make_private_folder(std::filesystem::path const& folder);

}  // namespace quillop::fs
