/*
 * Makes a worktree in one pass: ask git for the main root and base commit, choose and check the
 * branch name, claim a new folder, run git worktree add, lock the result and append a record. The
 * order matters, because the name and folder checks come before create_directories, and a failed
 * add removes only a folder that was absent before. The caller's registry lock spans the pass, so
 * the load, append and save at the end cannot lose another holder's record.
 */
#include "worktree/create.hpp"

#include <fmt/format.h>

#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"
#include "time/instant.hpp"
#include "time/rfc3339.hpp"

namespace quillop::worktree {
namespace {

namespace stdfs = std::filesystem;

std::string path_text(stdfs::path const& path) { return text::decode_utf8_lossy(path.native()); }

// The clock's wall time as the records write it: UTC, "+00:00", the clock's own precision.
std::string rfc3339_now(runtime::Clock& clock) {
  auto instant = time::instant_from_unix_millis(clock.system_now().count());
  return time::format_rfc3339_utc(instant.value_or(time::Instant{}), time::UtcDesignator::numeric);
}

std::string compact_utc_now(runtime::Clock& clock) {
  auto instant = time::instant_from_unix_millis(clock.system_now().count()).value_or(time::Instant{});
  // Only the first 19 characters are read, in pieces starting at 0, 5, 8, 11, 14 and 17, so the
  // fraction and the designator do not matter.
  auto const text = time::format_rfc3339_utc(instant, time::UtcDesignator::z, time::FractionDigits::fewest);
  // "2026-12-18T01:02:03..." -> "20261218-010203"
  return fmt::format("{}{}{}-{}{}{}", text.substr(0, 4), text.substr(5, 2), text.substr(8, 2), text.substr(11, 2),
                     text.substr(14, 2), text.substr(17, 2));
}

// Recognises the refusal by git's message, in English or Chinese; other wording ends up in the
// general add failure.
bool branch_in_use(std::string_view error) {
  return error.find("already checked out") != std::string_view::npos || error.find("已检出") != std::string_view::npos ||
         error.find("already used by worktree") != std::string_view::npos;
}

}  // namespace

std::optional<stdfs::path> worktrees_folder() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return *data / "worktrees";
}

std::string repository_segment(std::string const& repo_root) {
  auto const name = stdfs::path(repo_root).filename();
  // The root directory has no last component, hence the fallback. The hash keeps equal names
  // apart: /a/app and /b/app both start with app- but normally end in different digits.
  std::string const last = name.empty() ? std::string("repo") : path_text(name);
  return sanitize_branch_segment(last) + "-" + hash8(repo_root);
}

std::expected<WorktreeRecord, std::string> create_worktree_locked(GitRunner const& git,
                                                                  std::string const& source_workspace,
                                                                  std::optional<std::string> const& branch,
                                                                  std::string const& purpose) {
  auto root = repo_main_root(git, source_workspace);
  if (!root) return std::unexpected(std::string("当前工作区不是 git 仓库，无法使用 Worktree 模式"));
  auto base_branch = run_git(git, *root, {"rev-parse", "--abbrev-ref", "HEAD"});
  std::string const base = base_branch && !base_branch->empty() ? *base_branch : std::string("HEAD");
  auto base_commit = run_git(git, *root, {"rev-parse", "HEAD"});
  if (!base_commit || base_commit->empty()) return std::unexpected(std::string("仓库尚无任何提交，无法创建 worktree"));

  std::string name;
  if (branch) {
    name = *branch;
  } else {
    auto const stamp = compact_utc_now(*git.clock);
    // Gives names like quillop/20261218-010203-1a2b; the four digits come from workspace and time,
    // so two requests in the same second are unlikely to collide.
    name = fmt::format("quillop/{}-{}", stamp, hash8(source_workspace + rfc3339_now(*git.clock)).substr(0, 4));
  }
  auto folders = worktrees_folder();
  if (!folders) return std::unexpected(std::string("home dir unavailable"));
  // Checked before any folder exists: a failed add deletes the folder it made, and a folder
  // named ".." would be the whole repository segment.
  if (branch) {
    if (auto valid = check_branch_name(git, *root, name); !valid) return std::unexpected(valid.error());
  }
  // feature/x becomes feature_x, a single folder level. The branches feature/x and feature_x
  // therefore share a folder, and the second of them is refused below while it exists.
  auto const segment = sanitize_branch_segment(name);
  if (segment.empty() || segment == "." || segment == "..")
    return std::unexpected(fmt::format("git worktree add 失败: '{}' is not a valid branch name", name));
  stdfs::path const folder = *folders / repository_segment(*root) / segment;
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link also counts as taken.
  if (stdfs::symlink_status(folder, error).type() != stdfs::file_type::not_found || (error && error != std::errc::no_such_file_or_directory))
    return std::unexpected(std::string("目标 worktree 目录已存在，请先在设置页清理"));
  stdfs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());

  auto const folder_text = path_text(folder);
  bool existing = false;
  if (branch) {
    auto const names = list_branches(git, *root);
    existing = std::find(names.begin(), names.end(), name) != names.end();
  }
  // git accepts the empty folder made above. An existing branch is checked out as it is, while an
  // unlisted or generated name is created from HEAD with -b.
  auto added = existing ? run_git(git, *root, {"worktree", "add", "--", folder_text, name})
                        : run_git(git, *root, {"worktree", "add", "-b", name, "--", folder_text, "HEAD"});
  if (!added) {
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
    if (branch_in_use(added.error())) return std::unexpected(fmt::format("分支 {} 已在其他位置 checkout，请改用新分支", name));
    return std::unexpected("git worktree add 失败: " + added.error());
  }
  (void)run_git(git, *root, {"worktree", "lock", "--", folder_text});

  auto const created = rfc3339_now(*git.clock);
  // hash8 can give more than eight digits, so the id is cut to eight; the time in the hash
  // normally gives a reused folder a new id.
  WorktreeRecord record{
      .id = "wt_" + hash8(folder_text + created).substr(0, 8),
      .repo_root = *root,
      .source_workspace = source_workspace,
      .path = folder_text,
      .branch = name,
      .base_branch = base,
      .base_commit = *base_commit,
      .purpose = purpose,
      .created_at = created,
      .last_active_at = created,
  };
  auto records = load_registry();
  records.push_back(record);
  if (auto saved = save_registry(records); !saved) return std::unexpected(saved.error());
  log::unified_log(log::LogLevel::info,
                   fmt::format("[worktree] created {} on {} (purpose={})", folder_text, name, purpose));
  return record;
}

}  // namespace quillop::worktree
