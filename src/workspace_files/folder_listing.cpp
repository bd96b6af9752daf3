/*
 * Wraps a directory stream opened relative to a parent descriptor; one owner holds the stream,
 * hands out names one by one and closes it on destruction.
 */
#include "workspace_files/folder_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace quillop::workspace_files {

std::optional<FolderListing> FolderListing::open(int parent, char const* name) {
  int const fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  return FolderListing(folder);
}

// Leaves the source null, so its destructor does not close the stream again.
FolderListing::FolderListing(FolderListing&& other) noexcept
    : folder_(std::exchange(other.folder_, nullptr)) {}

FolderListing::~FolderListing() {
  if (folder_ != nullptr) ::closedir(folder_);
}

int FolderListing::fd() const { return ::dirfd(folder_); }

std::optional<std::string_view> FolderListing::next() {
  while (dirent64* entry = ::readdir64(folder_)) {
    char const* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return std::string_view(name, std::strlen(name));
  }
  return std::nullopt;
}

}  // namespace quillop::workspace_files
