#include "skills/skill_sync.hpp"

#include "base/os_error.hpp"
#include "fs/folder_listing.hpp"
#include "fs/unique_fd.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "skills/skills_config.hpp"
#include "text/utf8.hpp"
#include "workspace_files/path_safety.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillop::skills::skill_sync {

namespace {

namespace path_safety = workspace_files::path_safety;

struct FolderEntry {
  std::string raw;   // the name as the folder holds it, for system calls
  std::string text;  // the name as text (invalid UTF-8 replaced): what links and keep sets use
};

// The names in a folder, in listing order; nothing when it cannot be listed. Reads through
// its own descriptor, so `folder` stays open and positioned for the caller.
std::vector<FolderEntry> list_entries(int folder) {
  std::vector<FolderEntry> entries;
  auto listing = fs::FolderListing::open(folder, ".");
  if (!listing) return entries;
  while (auto entry = listing->next())
    entries.push_back({std::string(entry->name), text::decode_utf8_lossy(entry->name)});
  return entries;
}

bool is_folder(std::filesystem::path const& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The link text of `name` in `folder`, or the error number: EINVAL for an entry that is no
// link, ENOENT when nothing is there.
std::expected<std::string, int> read_link_at(int folder, std::string const& name) {
  std::string target(256, '\0');
  while (true) {
    ssize_t const length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Makes (when missing) and opens `name` inside `parent` as a real folder. A link or a file
// of that name is refused rather than followed.
std::expected<fs::UniqueFd, std::string> open_real_folder(int parent, std::filesystem::path const& path,
                                                          char const* name) {
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
  fs::UniqueFd opened(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened) return opened;
  int const failure = errno;
  if (failure == ELOOP) return std::unexpected(fmt::format("{} is a symbolic link", path.string()));
  if (failure == ENOTDIR) return std::unexpected(fmt::format("{} is not a directory", path.string()));
  return std::unexpected(base::os_error_text(failure));
}

// One of the two kinds of links: where the per-user entries live, which of them qualify,
// and the words of its log lines.
struct LinkKind {
  char const* folder_name;
  std::string_view log_noun;  // "symlink" or "command symlink"
  // Whether the entry `name` of the open per-user folder is one to link (links followed).
  bool (*qualifies)(int per_user, FolderEntry const& name);
  bool gated;  // steered by the disabled list and the registry switch
};

bool is_file_at(int folder, std::string const& name) {
  struct stat status {};
  return ::fstatat(folder, name.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode);
}

// A `SKILL.md` reached below the entry makes the entry a folder too.
bool skill_qualifies(int per_user, FolderEntry const& name) {
  return !name.text.starts_with('.') && is_file_at(per_user, name.raw + "/SKILL.md");
}

bool command_qualifies(int per_user, FolderEntry const& name) {
  return !name.text.starts_with('.') && name.text.ends_with(".md") && is_file_at(per_user, name.raw);
}

constexpr LinkKind kSkillLinks{"skills", "symlink", &skill_qualifies, true};
constexpr LinkKind kCommandLinks{"commands", "command symlink", &command_qualifies, false};

struct Gate {
  std::vector<std::string> disabled;
  bool registry_enabled = false;

  bool hides(std::string const& name) const {
    return std::ranges::find(disabled, name) != disabled.end() || (name == "tool-creator" && !registry_enabled);
  }
};

void make_link(int link_folder, LinkKind const& kind, FolderEntry const& name, std::filesystem::path const& link,
               std::filesystem::path const& target) {
  if (::symlinkat(target.c_str(), link_folder, name.text.c_str()) == 0) return;
  int const failure = errno;
  if (failure == EEXIST) {
    log::unified_log(log::LogLevel::debug,
                     fmt::format("[skill-sync] {} {} → {} already exists (concurrent sync) — ignoring", kind.log_noun,
                                 link.string(), target.string()));
    return;
  }
  log::unified_log(log::LogLevel::warn, fmt::format("[skill-sync] {} {} → {} failed: {}", kind.log_noun, link.string(),
                                                    target.string(), base::os_error_text(failure)));
}

// Brings one link in line with its per-user entry.
void refresh_link(int link_folder, LinkKind const& kind, FolderEntry const& name, std::filesystem::path const& link,
                  std::filesystem::path const& target) {
  auto const current = read_link_at(link_folder, name.text);
  if (current) {
    if (std::filesystem::path(*current) == target) return;
    (void)remove_link_at(link_folder, name.text);
  } else if (current.error() == EINVAL) {
    return;  // the user's own folder or file
  }
  make_link(link_folder, kind, name, link, target);
}

void sync_links(int workspace_folder, std::filesystem::path const& workspace, std::filesystem::path const& base,
                std::filesystem::path const& data_folder, LinkKind const& kind) {
  auto const per_user = data_folder / kind.folder_name;
  if (!is_folder(per_user)) return;

  auto const claude_path = workspace / ".claude";
  auto const link_folder_path = claude_path / kind.folder_name;
  auto claude = open_real_folder(workspace_folder, claude_path, ".claude");
  auto link_folder = claude ? open_real_folder(claude->get(), link_folder_path, kind.folder_name)
                            : std::expected<fs::UniqueFd, std::string>(std::unexpected(claude.error()));
  if (!link_folder) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[skill-sync] mkdir {} failed: {}", link_folder_path.string(), link_folder.error()));
    return;
  }

  Gate gate;
  if (kind.gated) {
    gate.disabled = skills_config::read_disabled_list(data_folder);
    gate.registry_enabled = skills_config::read_cli_tool_registry_enabled(data_folder);
  }

  fs::UniqueFd const listing(::open(per_user.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  std::set<std::string> keep;
  for (auto const& name : list_entries(listing.get())) {
    if (!kind.qualifies(listing.get(), name)) continue;
    keep.insert(name.text);
    if (kind.gated && gate.hides(name.text)) {
      if (read_link_at(link_folder->get(), name.text)) (void)remove_link_at(link_folder->get(), name.text);
      continue;
    }
    refresh_link(link_folder->get(), kind, name, link_folder_path / name.text, per_user / name.text);
  }
  cleanup_dangling_symlinks(link_folder->get(), base / ".claude" / kind.folder_name, per_user, keep);
}

}  // namespace

std::expected<void, std::string> sync_workspace_skills(std::filesystem::path const& workspace) {
  auto const home = identity::home_folder();
  if (!home) return std::unexpected(std::string("home dir unavailable"));
  return sync_workspace_skills_with_home(workspace, *home);
}

std::expected<void, std::string> sync_workspace_skills_with_home(std::filesystem::path const& workspace,
                                                                 std::filesystem::path const& home) {
  auto const not_a_directory = [&] {
    return std::unexpected(fmt::format("workspace {} is not a directory", workspace.string()));
  };
  if (!is_folder(workspace)) return not_a_directory();
  fs::UniqueFd const workspace_folder(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!workspace_folder) return not_a_directory();

  // The links hold absolute paths, so a relative home is made absolute first.
  std::error_code error;
  auto const absolute_home = std::filesystem::absolute(home, error);
  auto const data_folder = identity::data_folder_in(error ? home : absolute_home);
  // Relative link targets are read from where the link folder really is.
  auto base = std::filesystem::canonical(workspace, error);
  if (error) base = workspace;

  sync_links(workspace_folder.get(), workspace, base, data_folder, kSkillLinks);
  sync_links(workspace_folder.get(), workspace, base, data_folder, kCommandLinks);
  return {};
}

void cleanup_dangling_symlinks(int link_folder, std::filesystem::path const& link_folder_path,
                               std::filesystem::path const& per_user_folder, std::set<std::string> const& keep) {
  auto const inside = per_user_folder.lexically_normal();
  for (auto const& name : list_entries(link_folder)) {
    if (keep.contains(name.text)) continue;
    auto const target = read_link_at(link_folder, name.raw);
    if (!target) continue;  // no link, or one that cannot be read
    std::filesystem::path resolved(*target);
    if (resolved.is_relative()) resolved = link_folder_path / resolved;
    if (path_safety::lies_under(resolved.lexically_normal(), inside)) (void)remove_link_at(link_folder, name.raw);
  }
}

std::expected<void, std::error_code> remove_link_at(int folder, std::string const& name) {
  if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace quillop::skills::skill_sync
