/*
 * Picks one removal for one entry: an unlink, a removal of the whole tree, or a move to the Trash.
 * The path first passes the root check and the resolution; from then on everything goes through
 * the parent folder's descriptor and the entry's bare name. The type, read once without following
 * a link, and the requested permanence together choose the branch. A missing entry answers
 * `deleted = false`, while refusals and failed removals come back as text.
 */
#include "workspace_files/delete.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/trash.hpp"

#include <fcntl.h>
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
  // Turned away before the parent is opened, because the root's own parent lies outside the
  // workspace.
  if (*entry == *root) return refuse("Refusing to delete workspace root");
  // The entry is inspected and removed through its parent folder held open, never by its name
  // again: a folder on the way swapped for a link cannot carry the delete outside.
  auto held = path_safety::open_parent_inside_workspace(*root, *entry, "File not found");
  if (!held) {
    // Only the escape text is passed on. Any other failure to open the parent folder gives the
    // same answer as a missing entry.
    if (held.error() == path_safety::kEscapesViaSymlink) return refuse(held.error());
    return DeleteResult{.deleted = false};
  }
  // Both values borrow from `held`, which has to stay alive until the removal is done.
  int const folder = held->entry.folder.get();
  char const* const name = held->entry.name.c_str();

  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return DeleteResult{.deleted = false};
    return refuse("stat failed: " + base::os_error_text(errno));
  }

  std::string const sent(path);
  auto removal_failed = [&sent](std::error_code const& error) {
    return refuse("Failed to delete " + sent + ": " + base::os_error_text(error));
  };
  bool const permanent = permanence == Permanence::permanent;
  // The order of the tests matters: links and permanent removals are taken out first, so the third
  // branch sees only files and folders bound for the Trash.
  if (S_ISLNK(info.st_mode) || (S_ISREG(info.st_mode) && permanent)) {
    if (::unlinkat(folder, name, 0) != 0)
      return removal_failed(std::error_code(errno, std::generic_category()));
  } else if (S_ISDIR(info.st_mode) && permanent) {
    if (auto removed = quillop::fs::remove_tree_at(folder, name); !removed) return removal_failed(removed.error());
  } else if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    if (auto trashed = trash::move_held_entry_to_trash(folder, held->entry.name, info, *root); !trashed)
      return refuse("Failed to move " + sent + " to trash: " + trashed.error());
  } else {
    // Sockets, named pipes and devices end here under either permanence and stay in place.
    return refuse("Unsupported file type");
  }
  return DeleteResult{.deleted = true};
}

}  // namespace quillop::workspace_files::deletion
