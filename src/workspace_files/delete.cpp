#include "workspace_files/delete.hpp"

#include "base/os_error.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quillop::workspace_files::deletion {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<DeleteResult, std::string> delete_entry(std::string_view workspace,
                                                      std::string_view path,
                                                      Permanence permanence) {
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return refuse(root.error());
  auto entry = path_safety::resolve_inside_workspace(*root, path);
  if (!entry) return refuse(entry.error());
  if (*entry == *root) return refuse("Refusing to delete workspace root");
  // Checked before the entry is even looked at, so nothing outside is inspected either.
  if (auto inside = path_safety::ensure_folder_really_inside(*root, entry->parent_path()); !inside)
    return refuse(inside.error());

  struct stat info {};
  if (::lstat(entry->c_str(), &info) != 0) {
    if (errno == ENOENT) return DeleteResult{.deleted = false};
    return refuse("stat failed: " + base::os_error_text(errno));
  }

  std::string const sent(path);
  auto removal_failed = [&sent](std::error_code const& error) {
    return refuse("Failed to delete " + sent + ": " + base::os_error_text(error));
  };
  bool const permanent = permanence == Permanence::permanent;
  if (S_ISLNK(info.st_mode) || (S_ISREG(info.st_mode) && permanent)) {
    if (::unlink(entry->c_str()) != 0)
      return removal_failed(std::error_code(errno, std::generic_category()));
  } else if (S_ISDIR(info.st_mode) && permanent) {
    std::error_code error;
    fs::remove_all(*entry, error);
    if (error) return removal_failed(error);
  } else if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    if (auto trashed = trash::move_to_trash(*entry); !trashed)
      return refuse("Failed to move " + sent + " to trash: " + trashed.error());
  } else {
    return refuse("Unsupported file type");
  }
  return DeleteResult{.deleted = true};
}

}  // namespace quillop::workspace_files::deletion
