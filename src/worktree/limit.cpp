/*
 * Brings the stored worktree list back in line with git and with the configured maximum.
 * Reconciling edits a list the caller has loaded and leaves saving to the caller, while the limit
 * loads its own list and goes through the ordinary removal, which saves after each worktree. The
 * start-up pass chains the two through the registry file, so the reconciled list has to be written
 * before the limit reads it.
 */
#include "worktree/limit.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "worktree/remove.hpp"

namespace quillop::worktree {
namespace {

// Compares whole lines of the porcelain listing, so a path that is only a prefix of another does
// not match: "/w/a" is not found in "worktree /w/ab".
bool is_listed(std::string_view listing, std::string const& path) {
  std::string const wanted = "worktree " + path;
  while (!listing.empty()) {
    auto const end = listing.find('\n');
    auto line = listing.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == wanted) return true;
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

void reconcile(GitRunner const& git, std::vector<WorktreeRecord>& records) {
  if (records.empty()) return;
  // A git that cannot start would fail every listing as a vanished repository does, and the
  // records of worktrees that still exist would be dropped.
  if (!git_available(git)) return;
  std::vector<std::string> roots;
  for (auto const& record : records)
    if (std::find(roots.begin(), roots.end(), record.repo_root) == roots.end()) roots.push_back(record.repo_root);
  // Pruning comes before the listings because git goes on listing a worktree whose folder was
  // deleted until its entry is pruned.
  for (auto const& root : roots) (void)run_git(git, root, {"worktree", "prune"});
  std::vector<WorktreeRecord> kept;
  kept.reserve(records.size());
  for (auto& record : records) {
    auto listing = run_git(git, record.repo_root, {"worktree", "list", "--porcelain"});
    // A listing that git could not start or finish says nothing about the worktree, unless
    // what stopped the start is the repository folder itself being gone.
    std::error_code error;
    bool const keep = listing ? is_listed(*listing, record.path)
                              : is_git_unavailable_error(listing.error()) &&
                                    std::filesystem::is_directory(record.repo_root, error);
    if (keep) {
      kept.push_back(std::move(record));
      continue;
    }
    log::unified_log(log::LogLevel::warn, "[worktree] reconcile: dropping vanished record " + record.id);
  }
  records = std::move(kept);
}

void enforce_limit_locked(GitRunner const& git) {
  auto const limit = read_worktree_max_count();
  if (limit == 0) return;
  std::vector<WorktreeRecord> candidates;
  // Records with another purpose neither count toward the limit nor get removed by it.
  for (auto& record : load_registry())
    if (record.purpose == "session") candidates.push_back(std::move(record));
  if (candidates.size() <= limit) return;
  std::stable_sort(candidates.begin(), candidates.end(), [](WorktreeRecord const& a, WorktreeRecord const& b) {
    if (a.last_active_at != b.last_active_at) return a.last_active_at < b.last_active_at;
    return a.id < b.id;
  });
  std::vector<std::string> ids;
  // With 17 candidates and a limit of 15, indexes 0 and 1 are taken, the least recently active.
  // The early return above keeps the unsigned subtraction from wrapping.
  for (std::size_t index = 0; index < candidates.size() - limit; ++index) ids.push_back(candidates[index].id);
  for (auto const& id : ids) {
    // Without force a worktree with uncommitted changes is refused, so the list can stay above the
    // limit.
    auto removed = remove_worktree_locked(git, id, Force::no, DeleteBranch::no);
    if (removed)
      log::unified_log(log::LogLevel::info, fmt::format("[worktree] auto-cleanup removed {} (max={})", id, limit));
    else
      log::unified_log(log::LogLevel::warn, fmt::format("[worktree] auto-cleanup skipped {} ({})", id, removed.error()));
  }
}

void startup_reconcile_locked(GitRunner const& git) {
  auto records = load_registry();
  auto const before = records.size();
  reconcile(git, records);
  if (records.size() != before) {
    (void)save_registry(records);
    log::unified_log(log::LogLevel::info,
                     fmt::format("[worktree] startup reconcile dropped {} orphan record(s)", before - records.size()));
  }
  enforce_limit_locked(git);
}

}  // namespace quillop::worktree
