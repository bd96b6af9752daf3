/*
 * Tidies the runtime root in two separate passes, one for download folders and one for staging and
 * backup folders. Each lists the root completely before changing anything and sorts the entries by
 * name prefix alone. The second pass also looks at the install folder, and if that is gone it
 * moves a matching backup into its place before deleting anything. A failure ends the pass and
 * leaves the steps already taken as they are.
 */
#include "managed_codex/reclaim.hpp"

#include "base/try.hpp"
#include "fs/atomic_publish.hpp"
#include "log/logger.hpp"
#include "managed_codex/install.hpp"
#include "managed_codex/lookup.hpp"
#include "managed_codex/records.hpp"
#include "text/utf8.hpp"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace quillop::managed_codex {
namespace {

// The root's entries in listing order; nothing (no error) when the root does not exist.
std::expected<std::vector<std::filesystem::path>, std::string> list_root(std::filesystem::path const& root) {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  std::filesystem::directory_iterator it(root, error);
  if (error == std::errc::no_such_file_or_directory) return entries;
  if (error)
    return std::unexpected(fmt::format("[managed-codex] Failed to inspect runtime root {}: {}", root.string(), error.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected("[managed-codex] Failed to inspect runtime root entry: " + error.message());
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop. Without
  // this check a partial listing would pass for a complete one.
  if (error) return std::unexpected("[managed-codex] Failed to inspect runtime root entry: " + error.message());
  return entries;
}

}  // namespace

std::expected<void, std::string> cleanup_abandoned_download_dirs(std::filesystem::path const& root) {
  QUILLOP_TRY(auto entries, list_root(root));
  std::size_t removed = 0;
  for (auto const& entry : entries) {
    auto const name = entry.filename().native();
    if (!text::is_valid_utf8(name) || !name.starts_with(".download-")) continue;
    QUILLOP_TRY_VOID(remove_path_entry(entry));
    ++removed;
  }
  if (removed != 0)
    log::unified_log(log::LogLevel::info, fmt::format("[managed-codex] removed {} abandoned download director{}", removed,
                                                      removed == 1 ? "y" : "ies"));
  return {};
}

std::expected<void, std::string> reclaim_interrupted_install_artifacts(std::filesystem::path const& root,
                                                                       std::string_view platform) {
  QUILLOP_TRY(auto entries, list_root(root));
  // The closing dash keeps a platform from matching a longer name: "linux-x64" does not claim an
  // entry for "linux-x64v2".
  auto const suffix = fmt::format("{}-{}-", kRequiredCodexVersion, platform);
  auto const staging_prefix = ".staging-" + suffix;
  auto const backup_prefix = ".backup-" + suffix;
  std::vector<std::filesystem::path> removals;
  std::vector<std::filesystem::path> backups;
  for (auto const& entry : entries) {
    auto const name = entry.filename().native();
    if (!text::is_valid_utf8(name)) continue;
    if (name.starts_with(staging_prefix)) {
      removals.push_back(entry);
    } else if (name.starts_with(backup_prefix)) {
      // Held back rather than marked for removal, because it may be the last copy of the runtime;
      // its fate depends on whether the install folder exists.
      backups.push_back(entry);
    } else if (name.starts_with(".staging-") || name.starts_with(".backup-")) {
      removals.push_back(entry);
    }
  }
  // Derived from the platform alone, not from root, so the caller has to pass the root this folder
  // belongs to.
  QUILLOP_TRY(auto install_dir, required_install_dir(platform));
  QUILLOP_TRY(auto const present, has_path_entry(install_dir));
  std::size_t count = 0;
  if (present) {
    removals.insert(removals.end(), backups.begin(), backups.end());
  } else if (!backups.empty()) {
    auto const& candidate = backups.front();
    // Without its version folder the backup has nowhere to go back to, and every later
    // download would fail the same way while it stays.
    std::error_code created;
    std::filesystem::create_directories(install_dir.parent_path(), created);
    if (created)
      return std::unexpected(fmt::format("[managed-codex] Failed to restore runtime backup {}: {}", candidate.string(),
                                         created.message()));
    // The rename refuses an existing target, so an install folder that appeared after the check
    // above is not overwritten; the backup is then surplus and joins the removals.
    auto restored = fs::rename_no_replace(candidate, install_dir);
    if (restored) {
      log::unified_log(log::LogLevel::info,
                       "[managed-codex] restored interrupted runtime install from backup " + candidate.string());
      ++count;
    } else if (restored.error() == std::errc::file_exists) {
      removals.push_back(candidate);
    } else {
      return std::unexpected(fmt::format("[managed-codex] Failed to restore runtime backup {}: {}", candidate.string(),
                                         restored.error().message()));
    }
    // The first backup was dealt with above, so only the others are added.
    removals.insert(removals.end(), backups.begin() + 1, backups.end());
  }
  // Deletion comes last, so a failed restore returns with every entry still on disk. With one
  // staging folder, two backups and no install folder, one restore and two removals make the count
  // 3.
  for (auto const& entry : removals) {
    QUILLOP_TRY_VOID(remove_path_entry(entry));
    ++count;
  }
  if (count != 0)
    log::unified_log(log::LogLevel::info, fmt::format("[managed-codex] reclaimed {} interrupted install artifact{}", count,
                                                      count == 1 ? "" : "s"));
  return {};
}

}  // namespace quillop::managed_codex
