#include "fs/beneath.hpp"

#include "fs/folder_listing.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace quillop::fs {
namespace {

// As the kernel's own resolution: more links than this on one path is a loop.
constexpr int kMostLinks = 40;
// The kernel asks for a retry when a rename elsewhere raced its ".." check.
constexpr int kKernelRetries = 8;

std::atomic<bool> kernel_lacks_openat2{false};

std::unexpected<std::error_code> failure(int error_number) {
  return std::unexpected(std::error_code(error_number, std::system_category()));
}

// The components of `text`, last first, so that the next one to resolve is at the back.
void push_components(std::vector<std::string>& pending, std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t const slash = text.rfind('/', end - 1);
    std::size_t const start = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > start) pending.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// The target of the link `name` in `folder`; nothing (errno set) when it is not a link.
std::optional<std::string> link_target(int folder, char const* name) {
  char buffer[PATH_MAX];
  ssize_t const length = ::readlinkat(folder, name, buffer, sizeof buffer);
  if (length < 0) return std::nullopt;
  if (static_cast<std::size_t>(length) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::expected<UniqueFd, std::error_code> open_by_kernel(int root, std::string_view relative, int flags,
                                                        mode_t mode) {
  std::string const path = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long const fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || (errno == EAGAIN && attempt < kKernelRetries)) continue;
    return failure(errno);
  }
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_root(std::filesystem::path const& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failure(errno);
  return fd;
}

std::expected<UniqueFd, std::error_code> open_beneath(int root, std::string_view relative, int flags,
                                                      mode_t mode) {
  if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
    auto opened = open_by_kernel(root, relative, flags, mode);
    // The kernel refuses every absolute link; the walk tells one that names a place beneath
    // the root from one that leaves it.
    if (opened || (opened.error().value() != ENOSYS && opened.error().value() != EXDEV)) return opened;
    if (opened.error().value() == ENOSYS) kernel_lacks_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(root, relative, flags, mode);
}

std::expected<UniqueFd, std::error_code> open_beneath_by_walk(int root, std::string_view relative, int flags,
                                                              mode_t mode) {
  if (!relative.empty() && relative.front() == '/') return failure(EXDEV);
  bool const follow_last = (flags & O_NOFOLLOW) == 0;
  std::vector<UniqueFd> below;  // the folders entered below `root`, deepest last
  auto current = [&] { return below.empty() ? root : below.back().get(); };
  std::vector<std::string> pending;
  push_components(pending, relative);
  int links = 0;
  std::optional<std::string> root_path;  // read when an absolute link is met
  // A link met on the way: its target takes its place, resolved from the folder holding it;
  // an absolute one that names a place beneath the root goes on from the root.
  auto follow = [&](char const* name) -> std::expected<void, std::error_code> {
    auto target = link_target(current(), name);
    // EINVAL: not a link after all; the caller answers its own error.
    if (!target) return failure(errno);
    if (++links > kMostLinks) return failure(ELOOP);
    if (!target->empty() && target->front() == '/') {
      if (!root_path) {
        auto real = real_path_of(root);
        if (!real) return std::unexpected(real.error());
        root_path = real->native();
      }
      std::string_view rest(*target);
      if (*root_path != "/") {
        if (!rest.starts_with(*root_path)) return failure(EXDEV);
        rest.remove_prefix(root_path->size());
        if (!rest.empty() && rest.front() != '/') return failure(EXDEV);
      }
      below.clear();
      push_components(pending, rest);
      return {};
    }
    push_components(pending, *target);
    return {};
  };

  while (!pending.empty()) {
    std::string const name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (below.empty()) return failure(EXDEV);
      below.pop_back();
      continue;
    }
    if (!pending.empty()) {
      UniqueFd next(::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        below.push_back(std::move(next));
        continue;
      }
      if (errno != ENOTDIR && errno != ELOOP) return failure(errno);
      if (auto followed = follow(name.c_str()); !followed)
        return followed.error().value() == EINVAL ? failure(ENOTDIR) : std::unexpected(followed.error());
      continue;
    }
    UniqueFd fd(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      struct stat info {};
      // With `O_PATH` a link opens as itself; following it is the walk's work.
      if (follow_last && (flags & O_PATH) != 0 && ::fstat(fd.get(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (auto followed = follow(name.c_str()); !followed)
          return followed.error().value() == EINVAL ? failure(ELOOP) : std::unexpected(followed.error());
        continue;
      }
      return fd;
    }
    int const open_error = errno;
    if (!follow_last || (open_error != ELOOP && open_error != ENOTDIR)) return failure(open_error);
    if (auto followed = follow(name.c_str()); !followed)
      return followed.error().value() == EINVAL ? failure(open_error) : std::unexpected(followed.error());
  }
  // Nothing named last ("", ".", a final ".."): the folder reached itself.
  UniqueFd fd(::openat(current(), ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode));
  if (!fd) return failure(errno);
  return fd;
}

std::expected<HeldEntry, std::error_code> open_parent_beneath(int root, std::string_view relative) {
  while (relative.size() > 1 && relative.back() == '/') relative.remove_suffix(1);
  std::size_t const slash = relative.rfind('/');
  std::string_view const name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return failure(EINVAL);
  std::string_view const folder_text = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  auto folder = open_beneath(root, folder_text, O_PATH | O_DIRECTORY);
  if (!folder) return std::unexpected(folder.error());
  return HeldEntry{.folder = std::move(*folder), .name = std::string(name)};
}

std::filesystem::path path_through(int folder, std::string_view name) {
  std::filesystem::path path = std::filesystem::path("/proc/self/fd") / std::to_string(folder);
  if (!name.empty()) path /= std::string(name);
  return path;
}

std::expected<UniqueFd, std::error_code> reopen(int fd, int flags) {
  UniqueFd opened(::open(path_through(fd).c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!opened) return failure(errno);
  return opened;
}

std::expected<std::filesystem::path, std::error_code> real_path_of(int fd) {
  auto target = link_target(AT_FDCWD, path_through(fd).c_str());
  if (!target) return failure(errno);
  return std::filesystem::path(std::move(*target));
}

std::expected<void, std::error_code> remove_tree_at(int folder, char const* name) {
  auto listing = FolderListing::open(folder, name, LastLink::refuse);
  if (!listing) {
    // Not a folder, or a link (to a folder or not): removed by itself.
    if (errno != ENOTDIR && errno != ELOOP) return failure(errno);
    if (::unlinkat(folder, name, 0) == 0) return {};
    return failure(errno);
  }
  // Names first, removals after: a folder changed while it is read may skip entries.
  std::vector<std::string> names;
  while (auto entry = listing->next()) names.emplace_back(entry->name);
  for (auto const& child : names) {
    if (::unlinkat(listing->fd(), child.c_str(), 0) == 0) continue;
    if (errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return failure(errno);
    if (auto removed = remove_tree_at(listing->fd(), child.c_str()); !removed && removed.error().value() != ENOENT)
      return removed;
  }
  if (::unlinkat(folder, name, AT_REMOVEDIR) != 0) return failure(errno);
  return {};
}

}  // namespace quillop::fs
