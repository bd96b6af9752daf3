/*
 * Opens a folder relative to a parent descriptor and reads its entries from a directory stream,
 * which owns that descriptor from then on and releases it when the listing is destroyed.
 */
#include "fs/folder_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillop::fs {

std::optional<FolderListing> FolderListing::open(int parent, char const* name, LastLink last_link) {
  int const fd = ::openat(parent, name,
                          O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (last_link == LastLink::refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    // Saved because `close` may set errno itself, and the caller reads the reason from it.
    int const error = errno;
    ::close(fd);
    errno = error;
    return std::nullopt;
  }
  return FolderListing(folder);
}

// The source is left with null, so its destructor closes nothing.
FolderListing::FolderListing(FolderListing&& other) noexcept
    : folder_(std::exchange(other.folder_, nullptr)) {}

FolderListing::~FolderListing() {
  if (folder_ != nullptr) ::closedir(folder_);
}

int FolderListing::fd() const { return ::dirfd(folder_); }

std::optional<FolderEntry> FolderListing::next() {
  while (dirent64* entry = ::readdir64(folder_)) {
    char const* name = entry->d_name;
    // Compares whole names: ".git" and "..a" are still handed out.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return FolderEntry{.name = std::string_view(name, std::strlen(name)), .type = entry->d_type};
  }
  return std::nullopt;
}

}  // namespace quillop::fs
