#pragma once

// One folder's entries, read through a descriptor so that the walks of the file tree and the
// file search reach each entry by its folder's descriptor and its bare name (no path is
// rebuilt and looked up again for every entry).

#include <dirent.h>

#include <optional>
#include <string_view>

namespace quillop::workspace_files {

class FolderListing {
 public:
  // Opens the folder `name` in the folder `parent` (`AT_FDCWD`: `name` is a path), following a
  // final symbolic link. Nothing when it cannot be opened or is not a folder; a named pipe
  // swapped in is never waited on.
  static std::optional<FolderListing> open(int parent, char const* name);

  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&&) = delete;
  FolderListing(FolderListing const&) = delete;
  ~FolderListing();

  // The folder's descriptor, for `fstatat` and `openat` of its entries; owned by the listing.
  int fd() const;

  // The next entry's name, "." and ".." left out; nothing at the end or once reading fails.
  // The name stays valid until the next call.
  std::optional<std::string_view> next();

 private:
  explicit FolderListing(DIR* folder) : folder_(folder) {}
  DIR* folder_ = nullptr;
};

}  // namespace quillop::workspace_files
