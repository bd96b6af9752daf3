#pragma once

// One folder's entries, read through a descriptor so that a walk reaches each entry by its
// folder's descriptor and its bare name (no path is rebuilt and looked up again for every
// entry).

#include "fs/file_io.hpp"

#include <dirent.h>

#include <optional>
#include <string_view>

namespace quillop::fs {

// An entry as the folder lists it.
struct FolderEntry {
  std::string_view name;
  // `DT_*`; `DT_UNKNOWN` where the file system does not say, so a caller that needs the kind
  // asks `fstatat`.
  unsigned char type = DT_UNKNOWN;
};

class FolderListing {
 public:
  // Opens the folder `name` in the folder `parent` (`AT_FDCWD`: `name` is a path; "." lists
  // `parent` itself through a descriptor of its own), following a final symbolic link unless
  // `last_link` refuses it (`ELOOP` or `ENOTDIR` then). Nothing, with `errno` saying why, when
  // it cannot be opened or is not a folder; a named pipe swapped in is never waited on.
  static std::optional<FolderListing> open(int parent, char const* name, LastLink last_link = LastLink::follow);

  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&&) = delete;
  FolderListing(FolderListing const&) = delete;
  ~FolderListing();

  // The folder's descriptor, for `fstatat` and `openat` of its entries; owned by the listing.
  int fd() const;

  // The next entry, "." and ".." left out; nothing at the end or once reading fails. The
  // name is NUL-terminated (its `data()` serves system calls) and stays valid until the next
  // call.
  std::optional<FolderEntry> next();

 private:
  explicit FolderListing(DIR* folder) : folder_(folder) {}
  DIR* folder_ = nullptr;
};

}  // namespace quillop::fs
