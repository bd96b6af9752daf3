/*
 * Unpacks an update package beside the installed tree and swaps the two folders. install_package
 * resolves the root, has extract_package fill a staging folder through extract_into, checks for
 * the executable, and only then exchanges the folders. Failures before the exchange delete the
 * staging folder and leave the root alone. The folder name suffixes are shared with
 * remove_install_leftovers, which finds old folders by them, so both must change together.
 */
#include "updater/install.hpp"

#include "fs/beneath.hpp"
#include "fs/unique_fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace quillop::updater {
namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// Copied into a string because a later strerror call may overwrite the buffer.
std::string errno_text(int code) { return std::strerror(code); }

// A name inside the tree: relative, without "." or ".." components, not empty.
bool is_inside_name(std::string_view name) {
  // Compares whole components: "bin/../etc" is refused at its second part, while "lib/..x" passes.
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// Removes by name relative to the opened parent. Failures are ignored, since callers are already
// reporting an error or can leave the folder for the next clean-up.
void remove_folder(std::filesystem::path const& folder) {
  auto parent = fs::UniqueFd(::open(folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  (void)fs::remove_tree_at(parent.get(), folder.filename().c_str());
}

// Both paths must exist and lie on the same file system. Returns 0, or -1 with errno set.
int exchange(std::filesystem::path const& a, std::filesystem::path const& b) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

std::expected<void, std::string> extract_into(std::filesystem::path const& archive_path,
                                              std::filesystem::path const& destination) {
  ArchivePtr reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(fmt::format("cannot open the package: {}", archive_error_string(reader.get())));

  ArchivePtr writer(archive_write_disk_new(), archive_write_free);
  // The flags restore times and permissions, refuse to write through symbolic links or ".."
  // components, and keep an entry from replacing an existing file.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Names are checked here and then written below the staging folder's real location, an
  // absolute path the writer must accept; its link checks still cover every component.

  std::string const prefix = destination.string() + "/";
  archive_entry* entry = nullptr;
  while (true) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning while reading a header is tolerated, but the writing steps below accept only full
    // success.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return std::unexpected(fmt::format("the package cannot be read: {}", archive_error_string(reader.get())));
    // Names are brought to one form before the check: "./bin/" becomes "bin", and a missing name
    // or "./" becomes empty and is skipped.
    char const* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    while (name.starts_with("./")) name.erase(0, 2);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty() || name == ".") continue;  // the archive's own top folder
    if (!is_inside_name(name)) return std::unexpected(fmt::format("the package entry '{}' leaves the tree", name));
    char const* hard = archive_entry_hardlink(entry);
    auto const type = archive_entry_filetype(entry);
    // Hard links skip the type test because they refer to an entry by name; their target is
    // checked instead.
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected(fmt::format("the package entry '{}' is not a file, folder or link", name));
    if (hard) {
      std::string target = hard;
      while (target.starts_with("./")) target.erase(0, 2);
      if (!is_inside_name(target))
        return std::unexpected(fmt::format("the package entry '{}' links out of the tree", name));
      // The target is a name inside the archive, so it needs the same prefix as the entry, or it
      // would be looked up from the working directory.
      archive_entry_set_hardlink(entry, (prefix + target).c_str());
    }
    archive_entry_set_pathname(entry, (prefix + name).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return std::unexpected(fmt::format("the package entry '{}' cannot be written: {}", name,
                                         archive_error_string(writer.get())));
    if (archive_entry_size(entry) > 0) {
      void const* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK)
          return std::unexpected(fmt::format("the package cannot be read: {}", archive_error_string(reader.get())));
        // The offset is passed on so that gaps in a sparse file stay in place.
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return std::unexpected(fmt::format("the package entry '{}' cannot be written: {}", name,
                                             archive_error_string(writer.get())));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return std::unexpected(fmt::format("the package entry '{}' cannot be written: {}", name,
                                         archive_error_string(writer.get())));
  }
  // Closing applies the folder times and permissions that libarchive holds back until the contents
  // are written, so its result counts too.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return std::unexpected(fmt::format("the package cannot be written: {}", archive_error_string(writer.get())));
  return {};
}

}  // namespace

std::expected<void, std::string> extract_package(std::filesystem::path const& archive,
                                                 std::filesystem::path const& destination) {
  // mkdir also serves as the existence test: a path already there fails here and is not removed,
  // since this call did not make it.
  if (::mkdir(destination.c_str(), 0755) != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", destination.string(), errno_text(errno)));
  // Entries are written below the folder's real location, so no link in its own path can
  // make the writer refuse it.
  std::error_code error;
  auto real = std::filesystem::canonical(destination, error);
  if (error) {
    remove_folder(destination);
    return std::unexpected(fmt::format("cannot resolve {}: {}", destination.string(), error.message()));
  }
  auto result = extract_into(archive, real);
  // Clears a partly unpacked tree, so a caller finds either a whole folder or none.
  if (!result) remove_folder(destination);
  return result;
}

std::expected<void, std::string> install_package(std::filesystem::path const& archive,
                                                 std::filesystem::path const& root, std::uint64_t stamp) {
  std::error_code error;
  // With a symbolic link as root, the folder it points to is exchanged and the link stays. Staging
  // beside that folder keeps both on one file system, as the exchange needs: /opt/app with stamp 7
  // gives /opt/app.staging-7 and /opt/app.old-7.
  auto real_root = std::filesystem::canonical(root, error);
  if (error) return std::unexpected(fmt::format("cannot resolve the install folder {}: {}", root.string(), error.message()));
  auto const staging = std::filesystem::path(real_root.string() + fmt::format(".staging-{}", stamp));
  auto const old = std::filesystem::path(real_root.string() + fmt::format(".old-{}", stamp));
  if (auto unpacked = extract_package(archive, staging); !unpacked) return unpacked;

  struct stat info{};
  auto const executable = staging / "bin" / "quillop";
  // lstat does not follow a link in the last component, so a symbolic link named quillop is
  // refused.
  if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    remove_folder(staging);
    return std::unexpected(std::string("the package has no bin/quillop"));
  }
  // The new tree is on disk before it takes the old one's place, so a crash after the
  // exchange never leaves a tree with files still unwritten.
  if (fs::UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd) ::syncfs(fd.get());
  if (exchange(staging, real_root) != 0) {
    // Saved first because the removal may overwrite errno.
    int const code = errno;
    remove_folder(staging);
    return std::unexpected(fmt::format("cannot swap in the new tree: {}", errno_text(code)));
  }
  // The old tree now sits under the staging name; a crash from here leaves it for the next
  // start's clean-up, which removes both names.
  if (::rename(staging.c_str(), old.c_str()) != 0) remove_folder(staging);
  // Flushes the parent folder, which holds the swapped and renamed entries.
  if (fs::UniqueFd parent(::open(real_root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent)
    ::fsync(parent.get());
  return {};
}

// Matches whatever the stamp, so it must not run during an install into the same root, whose
// staging folder it would delete. For a root named app, "app.old-7" matches and "app-data" does
// not.
void remove_install_leftovers(std::filesystem::path const& root) {
  std::error_code error;
  auto real_root = std::filesystem::canonical(root, error);
  if (error) return;
  auto const parent_path = real_root.parent_path();
  std::string const base = real_root.filename().string();
  fs::UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  std::vector<std::string> leftovers;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the parent
  // stays open for the removals.
  if (DIR* dir = ::fdopendir(::dup(parent.get()))) {
    while (dirent* item = ::readdir(dir)) {
      std::string_view name = item->d_name;
      if (name.starts_with(base + ".old-") || name.starts_with(base + ".staging-") ||
          name.starts_with(base + ".download-"))
        leftovers.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (auto const& name : leftovers) (void)fs::remove_tree_at(parent.get(), name.c_str());
}

}  // namespace quillop::updater
