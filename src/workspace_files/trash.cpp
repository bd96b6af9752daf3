#include "workspace_files/trash.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "fs/file_io.hpp"
#include "fs/folder_listing.hpp"
#include "log/logger.hpp"
#include "workspace_files/path_safety.hpp"

#include <fcntl.h>
#include <gio/gio.h>

#include <memory>

namespace quillop::workspace_files::trash {

std::expected<void, std::string> move_to_trash(std::filesystem::path const& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                         &g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

namespace {

bool same_file(struct stat const& a, struct stat const& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string escaped(std::filesystem::path const& path) {
  std::unique_ptr<char, decltype(&g_free)> text(g_uri_escape_string(path.c_str(), "/", FALSE), &g_free);
  return text ? std::string(text.get()) : std::string();
}

// The service recorded the path it was given, the one through the held folder's descriptor;
// the restore record gets the entry's real former location instead. Only the records of the
// home Trash whose names start with the entry's name are looked at.
void correct_restore_record(std::filesystem::path const& given, std::filesystem::path const& real) {
  std::filesystem::path const records = std::filesystem::path(g_get_user_data_dir()) / "Trash" / "info";
  std::string const recorded = "\nPath=" + escaped(given) + "\n";
  std::string const name = real.filename().native();
  auto listing = fs::FolderListing::open(AT_FDCWD, records.c_str());
  if (!listing) return;
  while (auto entry = listing->next()) {
    if (!entry->name.starts_with(name) || !entry->name.ends_with(".trashinfo")) continue;
    std::filesystem::path const record = records / std::string(entry->name);
    auto content = fs::read_regular_file(record, fs::LastLink::refuse);
    if (!content) continue;
    auto const at = content->find(recorded);
    if (at == std::string::npos) continue;
    content->replace(at, recorded.size(), "\nPath=" + escaped(real) + "\n");
    if (!fs::write_file_atomically(record, *content, fs::Durability::none))
      log::unified_log(log::LogLevel::warn, "[workspace_files::trash] could not correct the restore record " + record.string());
    return;
  }
}

}  // namespace

std::expected<void, std::string> move_held_entry_to_trash(int folder, std::string const& name, struct stat const& seen,
                                                          std::filesystem::path const& root) {
  auto real_folder = fs::real_path_of(folder);
  if (!real_folder) return std::unexpected(base::os_error_text(real_folder.error()));
  if (!path_safety::lies_inside_workspace(*real_folder, root))
    return std::unexpected(std::string("the folder has left the workspace"));
  std::filesystem::path const entry = *real_folder / name;
  std::string const changed = "the entry changed while it was moved";
  struct stat held {};
  struct stat by_path {};
  if (::fstat(folder, &held) != 0) return std::unexpected(base::os_error_text(errno));
  if (::fstatat(folder, name.c_str(), &by_path, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(seen, by_path))
    return std::unexpected(changed);

  struct stat home {};
  if (::stat(g_get_home_dir(), &home) == 0 && home.st_dev == held.st_dev) {
    // The home Trash: the service is given the path through the held folder's descriptor, so
    // what it moves is the entry of that very folder whatever is renamed or linked meanwhile.
    std::filesystem::path const through = fs::path_through(folder, name);
    if (auto trashed = move_to_trash(through); !trashed) return trashed;
    correct_restore_record(through, entry);
    return {};
  }

  // Another volume's Trash is found from the entry's real path, so the service gets that path:
  // right before the call it must still lead to the held folder and the entry seen, and right
  // after it the held folder must have kept its place and lost the entry.
  if (::stat(real_folder->c_str(), &by_path) != 0 || !same_file(held, by_path)) return std::unexpected(changed);
  if (::lstat(entry.c_str(), &by_path) != 0 || !same_file(seen, by_path)) return std::unexpected(changed);
  if (auto trashed = move_to_trash(entry); !trashed) return trashed;
  auto after = fs::real_path_of(folder);
  if (!after || *after != *real_folder) return std::unexpected(changed);
  if (::fstatat(folder, name.c_str(), &by_path, AT_SYMLINK_NOFOLLOW) == 0 && same_file(seen, by_path))
    return std::unexpected(changed);
  return {};
}

}  // namespace quillop::workspace_files::trash
