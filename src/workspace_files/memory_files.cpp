/*
 * Lists, reads, writes, creates, renames and deletes the memory files of a workspace. classify
 * decides from the path text alone which paths count and what may be done with them. The
 * operations then check the root and that the path resolves inside it, and walk_folders opens the
 * parent folders one by one without following links. Changes are made through the descriptor of
 * the last folder, so the folder that was checked is the one acted on. Writes, creations and
 * renames finish with stat_entry, so their answers describe what is on disk afterwards.
 */
#include "workspace_files/memory_files.hpp"

#include "base/os_error.hpp"
#include "fs/atomic_publish.hpp"
#include "fs/beneath.hpp"
#include "fs/file_io.hpp"
#include "fs/folder_listing.hpp"
#include "fs/fsync.hpp"
#include "fs/unique_fd.hpp"
#include "json/record.hpp"
#include "runtime/clock.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "time/instant.hpp"
#include "time/time_zone.hpp"
#include "workspace_files/memory_rules.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <utility>

namespace quillop::workspace_files::memory_files {
namespace {

namespace stdfs = std::filesystem;
using quillop::fs::UniqueFd;

// A folder made by another caller between the inspection and the make is looked at again;
// after this many rounds the walk gives up rather than spin.
constexpr int kMakeRounds = 8;

// Byte budgets that classify attaches to the three built-in rule kinds. Here they are only
// reported with an entry; the size check in memory_write uses kMemoryFileLimitBytes instead.
constexpr std::uint64_t kSoulBudget = 6144;
constexpr std::uint64_t kUserBudget = 20480;
constexpr std::uint64_t kMemoryBudget = 51200;

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

std::string os(int error) {
  return base::os_error_text(error);
}
std::string os(std::error_code const& error) {
  return base::os_error_text(error);
}

// `lower` must already be lower case, since only `text` is folded: ("MD", "md") matches, ("md",
// "MD") does not. std::equal with both ends given also compares the lengths, and bytes outside A
// to Z are compared as they are.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// The suffix takes 5 bytes, so asking for 6 demands something in front of it: "a.json" passes,
// ".json" alone does not.
bool has_json_suffix(std::string_view name) {
  return name.size() >= 6 && equals_ignoring_ascii_case(name.substr(name.size() - 5), ".json");
}

std::string with_slashes(std::string_view path) {
  std::string copy(path);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  return copy;
}

// The pieces between the "/"s, empty ones kept.
std::vector<std::string> split_pieces(std::string_view path) {
  // The result holds at least one piece: "" gives one empty piece, "a//b" gives "a", "" and "b".
  // MemoryPath relies on that for back() and size() - 1, and classify uses the empty pieces to
  // refuse doubled, leading and trailing separators.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t const slash = path.find('/', start);
    // With npos as its count, substr takes the rest of the text, which is the last piece.
    pieces.emplace_back(
        path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// The caller's text of the first `depth` pieces: "\" became "/" one for one, so the lengths
// of the caller's text and the pieces agree.
std::string leading_text(std::string_view caller_text, std::vector<std::string> const& pieces,
                         std::size_t depth) {
  // A piece is counted with the separator after it, and the final separator is taken off again:
  // for memory\topics\a.md at depth 2 this is 7 + 7 - 1 = 13 bytes, which is memory\topics.
  std::size_t length = 0;
  for (std::size_t index = 0; index < depth && index < pieces.size(); ++index)
    length += pieces[index].size() + 1;
  // At depth 0 the length is 0, and length - 1 would wrap around and take the whole text.
  return std::string(caller_text.substr(0, length == 0 ? 0 : length - 1));
}

// A path that names `name` in the very folder `folder` is open on: it lets the path-based
// atomic write and the no-replace rename act inside the folder the walk checked.
stdfs::path through_descriptor(int folder, std::string_view name) {
  return quillop::fs::path_through(folder, name);
}

// Whole milliseconds since the epoch, rounded down: 12 s and 345678901 ns give 12345. A time
// before 1970 becomes 0, because the cast to unsigned would turn it into a huge number.
std::uint64_t modified_ms_of(struct stat const& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// Starts out as the entry of a file that does not exist; fill_from then puts in what stat found.
// stat_entry returns it unfilled for a missing file.
MemoryFileEntry entry_of(MemoryFileClass const& file_class, std::string_view relative_path) {
  return {.layer = file_class.layer,
          .relative_path = std::string(relative_path),
          .display_name = file_class.display_name,
          .bytes = 0,
          .modified_ms = 0,
          .budget_bytes = file_class.budget,
          .deletable = file_class.deletable,
          .editable = file_class.editable,
          .exists = false};
}

// Both callers make sure of a regular file first, as st_size is the length of the content only for
// such a file.
void fill_from(MemoryFileEntry& entry, struct stat const& info) {
  entry.exists = true;
  entry.bytes = static_cast<std::uint64_t>(info.st_size);
  entry.modified_ms = modified_ms_of(info);
}

// How a walk down the folders of a path ended.
enum class WalkEnd {
  opened,         // every folder opened; `folder` is the last
  missing,        // a folder does not exist
  linked,         // a folder is a symbolic link
  not_directory,  // a folder is something else
  make_failed,    // making a missing folder failed (`error`)
  failed,         // another failure (`error`)
};

// answer leaves the tree untouched and reports WalkEnd::missing; make creates the folder and walks
// on.
enum class MissingFolders { answer, make };

// `folder` is open only when `end` is opened. It closes together with the walk, so the walk must
// stay alive while its raw descriptor, or a path made through it, is in use.
struct FolderWalk {
  WalkEnd end = WalkEnd::opened;
  UniqueFd folder;
  std::size_t depth = 0;  // for a walk that stopped: the pieces up to the one that stopped it
  int error = 0;
};

// Opens the folders `pieces` one below the other from `root`, following no link on the way,
// making the missing ones when asked (mode 0777 less the umask).
FolderWalk walk_folders(stdfs::path const& root, std::span<std::string const> pieces,
                        MissingFolders missing) {
  FolderWalk walk;
  walk.folder.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!walk.folder) return {.end = WalkEnd::failed, .folder = {}, .depth = 0, .error = errno};
  // Without pieces the loop does nothing and the root itself is the opened folder, as for
  // CLAUDE.md.
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    char const* name = pieces[index].c_str();
    for (int round = 0;; ++round) {
      // Opened relative to the folder reached so far rather than by full path, so a parent
      // replaced in the meantime does not redirect the walk.
      UniqueFd next(
          ::openat(walk.folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        walk.folder = std::move(next);
        break;
      }
      // Saved before the calls below overwrite errno; it is needed when the entry turns out to be
      // a real folder after all.
      int const open_error = errno;
      struct stat info {};
      // index + 1 counts the piece that stopped the walk: for memory/topics/a.md with a link at
      // topics, index is 1 and depth 2, so folder_text names memory/topics.
      auto stopped = [&](WalkEnd end, int error) {
        return FolderWalk{.end = end, .folder = {}, .depth = index + 1, .error = error};
      };
      // The error of the open alone does not tell the cases apart, so the entry itself is looked
      // at, without following a link, to choose the WalkEnd.
      if (::fstatat(walk.folder.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return stopped(WalkEnd::failed, errno);
        if (missing == MissingFolders::answer) return stopped(WalkEnd::missing, ENOENT);
        // EEXIST means another caller made the entry first. The next round opens it, or finds that
        // it is a link or a file.
        if (::mkdirat(walk.folder.get(), name, 0777) != 0 && errno != EEXIST)
          return stopped(WalkEnd::make_failed, errno);
        // Rounds 0 to 7 go on and round 8 gives up, so a folder that is removed as fast as it is
        // made ends as EEXIST after nine attempts.
        if (round >= kMakeRounds) return stopped(WalkEnd::make_failed, EEXIST);
        continue;
      }
      if (S_ISLNK(info.st_mode)) return stopped(WalkEnd::linked, ELOOP);
      if (!S_ISDIR(info.st_mode)) return stopped(WalkEnd::not_directory, ENOTDIR);
      // The entry is a real folder by now. If the open found nothing (ENOENT), it appeared in
      // between and is worth another round; for another error, such as EACCES, the walk stops at
      // once and reports it.
      if (open_error != ENOENT || round >= kMakeRounds) return stopped(WalkEnd::failed, open_error);
    }
  }
  return walk;
}

// A memory path taken apart: "\" read as "/", its pieces, and the caller's text.
struct MemoryPath {
  // Members are initialized in the order of their declaration, so normalized has to stay above
  // pieces, whose initializer reads it. caller_text is kept for messages in the caller's own
  // spelling.
  std::string caller_text;
  std::string normalized;
  std::vector<std::string> pieces;

  explicit MemoryPath(std::string_view text)
      : caller_text(text), normalized(with_slashes(text)), pieces(split_pieces(normalized)) {}

  // The span points into pieces and is valid only as long as this object. A bare file name gives
  // an empty span, which walk_folders takes as the root.
  std::span<std::string const> folders() const {
    return std::span(pieces).first(pieces.size() - 1);
  }
  std::string const& name() const { return pieces.back(); }
  // The caller's text before the last separator.
  std::string parent_text() const { return leading_text(caller_text, pieces, pieces.size() - 1); }
  std::string folder_text(std::size_t depth) const {
    return leading_text(caller_text, pieces, depth);
  }
};

// Meant for a walk that ended as linked: its depth reaches just to the link, so the text names
// that folder and not the file's whole parent path.
std::string linked_folder_text(MemoryPath const& path, FolderWalk const& walk) {
  return path.folder_text(walk.depth) + " is a symlink; refusing to write through it";
}

// The parent folder of a file about to be changed, opened (and made when asked); the
// parent-folder texts of a change for every other end.
std::expected<FolderWalk, std::string> open_parent_for_change(stdfs::path const& root,
                                                              MemoryPath const& path,
                                                              MissingFolders missing) {
  auto walk = walk_folders(root, path.folders(), missing);
  std::string const parent = path.parent_text();
  switch (walk.end) {
    case WalkEnd::opened:
    // missing is passed on as a success without an open folder, so a caller that asked for
    // `answer` must look at `end` before it uses the descriptor. With `make` this end does not
    // occur.
    case WalkEnd::missing:
      return walk;
    case WalkEnd::linked:
      return refuse(linked_folder_text(path, walk));
    case WalkEnd::not_directory:
      return refuse(parent + " exists but is not a directory");
    case WalkEnd::make_failed:
      return refuse("create " + parent + " failed: " + os(walk.error));
    case WalkEnd::failed:
      break;
  }
  return refuse("metadata " + parent + " failed: " + os(walk.error));
}

// The headings mean status, facts, and decisions with reasons. The text is written once, when a
// topic is created, so a change here leaves existing topic files as they are.
std::string topic_template(std::string_view display_name, std::string_view today) {
  return "# " + std::string(display_name) + "\n\n> created: " + std::string(today) +
         " \u00b7 source: manual\n\n## 状态\n\n## 事实\n\n## 决策与理由\n";
}

// Gives the same text that map_conflict produces, so a caller sees one kind of conflict whether
// the file vanished or its content changed.
std::unexpected<std::string> conflict() {
  return refuse(std::string(kMemoryConflict));
}

}  // namespace

// The static is built on first use, and C++ guarantees that this happens once even when several
// pool threads arrive together. entry_json sends these spellings out, so changing one changes the
// answers of the commands.
json::Enum<MemoryLayer> const& json_enum(std::type_identity<MemoryLayer>) {
  static json::Enum<MemoryLayer> const description("MemoryLayer",
                                                   {
                                                       {MemoryLayer::autoload, "autoload"},
                                                       {MemoryLayer::topic, "topic"},
                                                       {MemoryLayer::daily, "daily"},
                                                       {MemoryLayer::gardener, "gardener"},
                                                       {MemoryLayer::instruction, "instruction"},
                                                   });
  return description;
}

std::string_view spelling(MemoryLayer layer) {
  return json_enum(std::type_identity<MemoryLayer>{}).spelling(layer);
}

// "Notes.MD" gives "Notes"; ".md" alone gives nothing, as no stem would remain. The result is a
// view into `name`, whose text must outlive it.
std::optional<std::string_view> markdown_stem(std::string_view name) {
  if (name.size() <= 3 || !equals_ignoring_ascii_case(name.substr(name.size() - 3), ".md"))
    return std::nullopt;
  return name.substr(0, name.size() - 3);
}

// Checks shape and ranges but not the calendar: 2024-02-31 passes, 2024-13-01 does not. The length
// is tested first, which keeps the fixed indexes in bounds.
bool is_daily_stem(std::string_view stem) {
  if (stem.size() != 10 || stem[4] != '-' || stem[7] != '-') return false;
  for (std::size_t index : {0, 1, 2, 3, 5, 6, 8, 9})
    if (stem[index] < '0' || stem[index] > '9') return false;
  int const month = (stem[5] - '0') * 10 + (stem[6] - '0');
  int const day = (stem[8] - '0') * 10 + (stem[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Recognizes a built-in rule with or without a number in front: "10-Soul.md" and "soul.md" both
// give "SOUL", while "10-soul-old.md" leaves "soul-old" and gives nothing. The answers are string
// literals, so they do not depend on the life of `file_name`.
std::optional<std::string_view> rule_kind(std::string_view file_name) {
  auto stem = markdown_stem(file_name);
  if (!stem) return std::nullopt;
  std::size_t at = 0;
  while (at < stem->size() && (*stem)[at] >= '0' && (*stem)[at] <= '9') ++at;
  // The dash is skipped only after a digit, so "-soul.md" is not a built-in rule, whereas
  // "10soul.md" without a dash still is.
  if (at > 0 && at < stem->size() && (*stem)[at] == '-') ++at;
  std::string_view const rest = stem->substr(at);
  if (rest.empty()) return std::nullopt;
  for (std::string_view kind : {"soul", "user", "memory"}) {
    if (equals_ignoring_ascii_case(rest, kind)) {
      if (kind == "soul") return "SOUL";
      if (kind == "user") return "USER";
      return "MEMORY";
    }
  }
  return std::nullopt;
}

std::string rejected(std::string_view path) {
  // Appended in place: g++ 12's optimised build misjudges the bounds of a chain of `+`.
  constexpr std::string_view kTail = "' is not a manageable memory file";
  std::string text;
  text.reserve(1 + path.size() + kTail.size());
  text.push_back('\'');
  text.append(path);
  text.append(kTail);
  return text;
}

// Works on the text without touching the disk, so a file need not exist to have a class. A path
// that fits none of the shapes below is refused, which is also how scan_dir filters a folder's
// contents.
std::expected<MemoryFileClass, std::string> classify(std::string_view relative_path) {
  auto const pieces = split_pieces(with_slashes(relative_path));
  // Runs over all pieces before the name check, so that "/CLAUDE.md", "memory//a.md" and paths
  // with ".." get the text of `rejected` rather than that of the name check.
  for (auto const& piece : pieces)
    if (piece.empty() || piece == "." || piece == "..") return refuse(rejected(relative_path));
  for (auto const& piece : pieces)
    if (auto valid = path_safety::validate_item_name(piece); !valid)
      return std::unexpected(valid.error());

  // Folder names and the two root files are compared with exact case, unlike the suffixes:
  // "claude.md" is refused, while memory/topics/A.MD counts as a topic.
  if (pieces.size() == 1) {
    if (pieces[0] == "CLAUDE.md")
      return MemoryFileClass{.budget = {},
                             .display_name = "CLAUDE.md",
                             .deletable = false,
                             .editable = true,
                             .layer = MemoryLayer::autoload};
    if (pieces[0] == "UPDATE_MEMORY.md")
      return MemoryFileClass{.budget = {},
                             .display_name = "UPDATE_MEMORY.md",
                             .deletable = true,
                             .editable = true,
                             .layer = MemoryLayer::instruction};
  } else if (pieces.size() == 2 && pieces[0] == "memory") {
    // Directly under memory only date names count, so memory/notes.md belongs to no layer.
    if (auto stem = markdown_stem(pieces[1]); stem && is_daily_stem(*stem))
      return MemoryFileClass{.budget = {},
                             .display_name = std::string(*stem),
                             .deletable = true,
                             .editable = true,
                             .layer = MemoryLayer::daily};
  } else if (pieces.size() == 3) {
    std::string const& file = pieces[2];
    if (pieces[0] == ".claude" && pieces[1] == "rules" && markdown_stem(file)) {
      auto const kind = rule_kind(file);
      std::optional<std::uint64_t> budget;
      // Comparing an empty optional with a text gives false, so an ordinary rule is left without a
      // budget.
      if (kind == "SOUL") budget = kSoulBudget;
      if (kind == "USER") budget = kUserBudget;
      if (kind == "MEMORY") budget = kMemoryBudget;
      // A built-in rule is not deletable, and memory_rename looks at the same flag, so it cannot
      // be renamed either.
      return MemoryFileClass{.budget = budget,
                             .display_name = file,
                             .deletable = !kind,
                             .editable = true,
                             .layer = MemoryLayer::autoload};
    }
    // The one folder where .json names count. The display name keeps its suffix here, and both
    // flags are false, so these files can be listed and read but not written or deleted.
    if (pieces[0] == "memory" && pieces[1] == "gardener" &&
        (markdown_stem(file) || has_json_suffix(file)))
      return MemoryFileClass{.budget = {},
                             .display_name = file,
                             .deletable = false,
                             .editable = false,
                             .layer = MemoryLayer::gardener};
    if (pieces[0] == "memory" && pieces[1] == "topics") {
      if (auto stem = markdown_stem(file))
        return MemoryFileClass{.budget = {},
                               .display_name = std::string(*stem),
                               .deletable = true,
                               .editable = true,
                               .layer = MemoryLayer::topic};
    }
  }
  return refuse(rejected(relative_path));
}

// A missing file or parent folder is a success with exists false, so callers that need the file
// must test that. Links, other non-regular entries and failed lookups are refusals.
std::expected<MemoryFileEntry, std::string> stat_entry(stdfs::path const& root,
                                                       std::string_view relative_path) {
  auto file_class = classify(relative_path);
  if (!file_class) return std::unexpected(std::move(file_class).error());
  MemoryPath const path(relative_path);
  if (auto resolved = path_safety::resolve_inside_workspace(root, path.normalized); !resolved)
    return std::unexpected(std::move(resolved).error());

  MemoryFileEntry entry = entry_of(*file_class, relative_path);
  std::string const text(relative_path);
  auto walk = walk_folders(root, path.folders(), MissingFolders::answer);
  switch (walk.end) {
    case WalkEnd::opened:
      break;
    case WalkEnd::missing:
      return entry;
    case WalkEnd::linked:
      return refuse(text + " is a symlink; refusing to manage it");
    default:
      return refuse("stat " + text + " failed: " + os(walk.error));
  }
  struct stat info {};
  // Looks at the entry itself; if links were followed, a link to a regular file would pass the
  // S_ISREG test below.
  if (::fstatat(walk.folder.get(), path.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return entry;
    return refuse("stat " + text + " failed: " + os(errno));
  }
  if (S_ISLNK(info.st_mode)) return refuse(text + " is a symlink; refusing to manage it");
  if (!S_ISREG(info.st_mode)) return refuse(text + " is not a regular file");
  fill_from(entry, info);
  return entry;
}

// Lists the files directly in `folder`, in no promised order. A missing or linked folder counts as
// empty, while a plain file in its place is an error. Unsuitable entries are left out silently, so
// one stray file does not spoil the list.
std::expected<std::vector<MemoryFileEntry>, std::string> scan_dir(stdfs::path const& root,
                                                                  std::string_view folder) {
  std::string const normalized = with_slashes(folder);
  if (auto resolved = path_safety::resolve_inside_workspace(root, normalized); !resolved)
    return std::unexpected(std::move(resolved).error());
  auto const pieces = split_pieces(normalized);
  auto walk = walk_folders(root, pieces, MissingFolders::answer);
  switch (walk.end) {
    case WalkEnd::opened:
      break;
    case WalkEnd::missing:
    case WalkEnd::linked:
      return std::vector<MemoryFileEntry>{};
    default:
      return refuse("read " + std::string(folder) + " failed: " + os(walk.error));
  }
  // Lists "." relative to the descriptor of the walk, so it is the folder the walk reached that is
  // read.
  auto listing = fs::FolderListing::open(walk.folder.get(), ".");
  if (!listing) return refuse("read " + std::string(folder) + " failed: " + os(errno));

  std::vector<MemoryFileEntry> entries;
  while (auto item = listing->next()) {
    std::string_view const name = item->name;
    // File names on POSIX systems are plain bytes, while the path ends up in a JSON string, which
    // has to be UTF-8.
    if (!text::is_valid_utf8(name)) continue;
    std::string relative = std::string(folder) + "/" + std::string(name);
    // For "memory" this also drops the topics and gardener subfolders, whose names are no dates.
    auto file_class = classify(relative);
    if (!file_class) continue;
    struct stat info {};
    // A file deleted after the listing named it fails here and is skipped like a link or a folder.
    if (::fstatat(listing->fd(), name.data(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      continue;
    MemoryFileEntry entry = entry_of(*file_class, relative);
    fill_from(entry, info);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Compares bytes and knows no language or number order: "B.md" comes before "a.md", and "10-x.md"
// before "2-x.md".
std::vector<MemoryFileEntry> sorted_by_path(std::vector<MemoryFileEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](MemoryFileEntry const& a, MemoryFileEntry const& b) {
                     return a.relative_path < b.relative_path;
                   });
  return entries;
}

// The order is fixed: CLAUDE.md, rules, topics, daily logs, gardener files, UPDATE_MEMORY.md. The
// first and the last are listed even when missing, with exists false; the folders add only files
// that exist. One failing step fails the whole inventory.
std::expected<std::vector<MemoryFileEntry>, std::string> memory_inventory(
    std::string_view workspace) {
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  // Runs before the listing, so that what it puts in place shows up in the same answer.
  if (auto substrate = memory_rules::ensure_memory_rule_substrate(*root); !substrate)
    return std::unexpected(std::move(substrate).error());

  std::vector<MemoryFileEntry> inventory;
  auto claude = stat_entry(*root, "CLAUDE.md");
  if (!claude) return std::unexpected(std::move(claude).error());
  inventory.push_back(std::move(*claude));
  struct Folder {
    std::string_view path;
    bool newest_first;
  };
  for (Folder const folder : {Folder{".claude/rules", false}, Folder{"memory/topics", false},
                              Folder{"memory", true}, Folder{"memory/gardener", false}}) {
    auto listed = scan_dir(*root, folder.path);
    if (!listed) return std::unexpected(std::move(listed).error());
    auto sorted = sorted_by_path(std::move(*listed));
    // Daily names have a fixed width with the year first, so path order is date order and the
    // reverse puts the newest log first.
    if (folder.newest_first) std::reverse(sorted.begin(), sorted.end());
    std::move(sorted.begin(), sorted.end(), std::back_inserter(inventory));
  }
  auto instructions = stat_entry(*root, "UPDATE_MEMORY.md");
  if (!instructions) return std::unexpected(std::move(instructions).error());
  inventory.push_back(std::move(*instructions));
  return inventory;
}

std::expected<MemoryFileContent, std::string> memory_read(std::string_view workspace,
                                                          std::string_view relative_path) {
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  // Brings the refusals for unmanageable paths, links and non-regular files, and tells a missing
  // file from an unreadable one before the content is read.
  auto entry = stat_entry(*root, relative_path);
  if (!entry) return std::unexpected(std::move(entry).error());
  if (!entry->exists) return MemoryFileContent{};
  auto read = path_safety::read_workspace_file_no_follow(*root, with_slashes(relative_path),
                                                         kMemoryFileLimitBytes);
  if (!read) return std::unexpected(std::move(read).error());
  if (!text::is_valid_utf8(read->bytes))
    return refuse(std::string(relative_path) + " is not valid UTF-8 text");
  return MemoryFileContent{.content = std::move(read->bytes),
                           .bytes = entry->bytes,
                           .modified_ms = entry->modified_ms,
                           .exists = true};
}

// `expected` has three cases: absent, nothing is compared; empty, the file may be missing; not
// empty, the text is handed on for comparison, and a missing file or folder is a conflict.
std::expected<MemoryWriteResult, std::string> memory_write(
    std::string_view workspace, std::string_view relative_path, std::string_view content,
    std::optional<std::string_view> expected) {
  auto file_class = classify(relative_path);
  if (!file_class) return std::unexpected(std::move(file_class).error());
  std::string const text(relative_path);
  if (!file_class->editable) return refuse(text + " is read-only");
  // The size is in bytes, and content of exactly the limit is accepted. This comes before the root
  // is looked at, so a refusal touches nothing on disk.
  if (content.size() > kMemoryFileLimitBytes) return refuse("Content too large");
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  MemoryPath const path(relative_path);
  if (auto resolved = path_safety::resolve_inside_workspace(*root, path.normalized); !resolved)
    return std::unexpected(std::move(resolved).error());

  // A file that has gone since the caller read it counts as changed, wherever that shows.
  bool const expects_content = expected && !expected->empty();
  std::optional<std::string_view> expectation = expected;
  // Asks without making folders first, so that a conflict does not leave new empty folders behind.
  auto parent = open_parent_for_change(*root, path, MissingFolders::answer);
  if (!parent) return std::unexpected(std::move(parent).error());
  if (parent->end == WalkEnd::missing) {
    if (expects_content) return conflict();
    parent = open_parent_for_change(*root, path, MissingFolders::make);
    if (!parent) return std::unexpected(std::move(parent).error());
    // There is no old content to compare with, so an empty expectation is dropped and the write
    // goes on as for a new file. The branches below do the same when the file itself is missing.
    expectation.reset();
  } else {
    struct stat info {};
    if (::fstatat(parent->folder.get(), path.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return refuse("stat " + text + " failed: " + os(errno));
      if (expects_content) return conflict();
      expectation.reset();
    } else if (S_ISLNK(info.st_mode)) {
      return refuse(text + " is a symlink; refusing to write it");
    } else if (!S_ISREG(info.st_mode)) {
      return refuse(text + " is not a regular file");
    }
    // A second look, taken only when there is something to compare, catches a file that went away
    // after the first one.
    if (expectation && ::fstatat(parent->folder.get(), path.name().c_str(), &info, 0) != 0) {
      if (expects_content) return conflict();
      expectation.reset();
    }
  }

  // The path leads through the open descriptor, so `parent` has to stay alive until the write
  // returns.
  auto written = path_safety::write_workspace_file(
      through_descriptor(parent->folder.get(), path.name()), content, expectation);
  if (!written) {
    std::string error = map_conflict(std::move(written).error());
    // The file can also vanish after the looks above; that is turned into the same conflict
    // answer.
    if (expects_content && error == "File not found") return conflict();
    return std::unexpected(std::move(error));
  }
  auto entry = stat_entry(*root, relative_path);
  if (!entry) return std::unexpected(std::move(entry).error());
  return MemoryWriteResult{.bytes = entry->bytes, .modified_ms = entry->modified_ms};
}

// The switch builds the path and the first content, and the steps after it are shared by the
// layers. A rule starts empty, a topic with its template, a daily log with its heading.
std::expected<MemoryFileEntry, std::string> memory_create(std::string_view workspace,
                                                          MemoryLayer layer, std::string_view name,
                                                          runtime::Clock const& clock) {
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  std::string_view const trimmed = text::trim(name);

  std::string relative;
  std::string content;
  switch (layer) {
    case MemoryLayer::autoload: {
      std::string const file = with_md_extension(trimmed);
      relative = ".claude/rules/" + file;
      // An empty name becomes ".claude/rules/.md" and "a/b" makes a fourth piece; both are refused
      // here.
      if (auto file_class = classify(relative); !file_class)
        return std::unexpected(std::move(file_class).error());
      // Needs the suffix already added, as rule_kind looks only at .md names: "user" becomes
      // "user.md" and is refused.
      if (rule_kind(file))
        return refuse(file + " is a built-in memory rule and is created automatically");
      auto rules = scan_dir(*root, ".claude/rules");
      if (!rules) return std::unexpected(std::move(rules).error());
      // Built-in rules count towards the limit too, since scan_dir lists them. The number in the
      // text is written out and has to change along with kRuleFileLimit.
      if (rules->size() >= kRuleFileLimit)
        return refuse(".claude/rules already holds 64 files — the runtime only loads that many");
      break;
    }
    case MemoryLayer::topic: {
      relative = "memory/topics/" + with_md_extension(trimmed);
      auto file_class = classify(relative);
      if (!file_class) return std::unexpected(std::move(file_class).error());
      // The display name is the stem, so "Plan" and "Plan.md" both give the heading "# Plan".
      content = topic_template(file_class->display_name, today_stamp(clock));
      break;
    }
    case MemoryLayer::daily: {
      std::string const today = today_stamp(clock);
      // "2024-05-01" and "2024-05-01.md" give the same date. Other text is kept as it is, so that
      // the refusal below can quote it.
      std::string date =
          trimmed.empty() ? today : std::string(markdown_stem(trimmed).value_or(trimmed));
      if (!is_daily_stem(date)) return refuse("'" + date + "' is not a YYYY-MM-DD date");
      // Year first and zeros filled in make text order the same as date order: "2024-10-01" is
      // greater than "2024-09-30". Today itself is allowed.
      if (date > today) return refuse("Cannot create a daily log dated in the future");
      relative = "memory/" + date + ".md";
      content = "# " + date + "\n\n";
      break;
    }
    case MemoryLayer::gardener:
    case MemoryLayer::instruction:
      return refuse("This memory layer cannot be created manually");
  }

  MemoryPath const path(relative);
  if (auto resolved = path_safety::resolve_inside_workspace(*root, path.normalized); !resolved)
    return std::unexpected(std::move(resolved).error());
  auto parent = open_parent_for_change(*root, path, MissingFolders::make);
  if (!parent) return std::unexpected(std::move(parent).error());
  // Exclusive and never through a link: of two creations of one file, one fails here.
  UniqueFd file(::openat(parent->folder.get(), path.name().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) {
    if (errno == EEXIST) return refuse(relative + " already exists");
    return refuse("create " + relative + " failed: " + os(errno));
  }
  if (!fs::write_all(file.get(), content)) return refuse("write " + relative + " failed: " + os(errno));
  // Success is reported only after the content has been forced out to the disk.
  if (quillop::fs::fsync_retrying(file.get()) != 0)
    return refuse("sync " + relative + " failed: " + os(errno));
  file.reset();
  return stat_entry(*root, relative);
}

// Only the last piece changes, so the file stays in its folder and one descriptor serves both
// names.
std::expected<MemoryFileEntry, std::string> memory_rename(std::string_view workspace,
                                                          std::string_view relative_path,
                                                          std::string_view new_name) {
  auto file_class = classify(relative_path);
  if (!file_class) return std::unexpected(std::move(file_class).error());
  std::string const text(relative_path);
  // Topics, and rules that are not built in. CLAUDE.md is in the autoload layer too, but drops out
  // because it is not deletable.
  bool const renamable = file_class->layer == MemoryLayer::topic ||
                         (file_class->layer == MemoryLayer::autoload && file_class->deletable);
  if (!renamable) return refuse(text + " cannot be renamed");
  // The caller may have used either separator. The classes let through above have three pieces, so
  // one is found and `slash` is not npos.
  std::size_t const slash = relative_path.find_last_of("/\\");
  std::string const target =
      std::string(relative_path.substr(0, slash)) + "/" + with_md_extension(text::trim(new_name));
  // A new name with a separator in it is refused here: "b/c" would give memory/topics/b/c.md,
  // which has four pieces.
  if (auto target_class = classify(target); !target_class)
    return std::unexpected(std::move(target_class).error());
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  // Keeping the name is no change; without this return the check for an existing target would find
  // the file itself.
  if (target == relative_path) return stat_entry(*root, relative_path);

  MemoryPath const source(relative_path);
  MemoryPath const destination(target);
  if (auto resolved = path_safety::resolve_inside_workspace(*root, source.normalized); !resolved)
    return std::unexpected(std::move(resolved).error());
  if (auto resolved = path_safety::resolve_inside_workspace(*root, destination.normalized);
      !resolved)
    return std::unexpected(std::move(resolved).error());

  auto walk = walk_folders(*root, source.folders(), MissingFolders::answer);
  if (walk.end == WalkEnd::linked) return refuse(linked_folder_text(source, walk));
  // A rename needs its file, so a missing folder is an error here, unlike in stat_entry.
  if (walk.end != WalkEnd::opened) return refuse(text + " not found");
  int const folder = walk.folder.get();
  struct stat info {};
  if (::fstatat(folder, source.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return refuse(text + " not found");
  if (::fstatat(folder, destination.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    return refuse(target + " already exists");
  // Never replaces: a target that appears after the check above ends here as EEXIST.
  auto renamed = quillop::fs::rename_no_replace(through_descriptor(folder, source.name()),
                                                through_descriptor(folder, destination.name()));
  if (!renamed) {
    if (renamed.error() == std::errc::file_exists) return refuse(target + " already exists");
    return refuse("rename " + text + " failed: " + os(renamed.error()));
  }
  return stat_entry(*root, target);
}

// A file or folder that is already gone counts as deleted, so repeating a delete succeeds.
std::expected<void, std::string> delete_memory_file(std::string_view workspace,
                                                    std::string_view relative_path) {
  auto file_class = classify(relative_path);
  if (!file_class) return std::unexpected(std::move(file_class).error());
  std::string const text(relative_path);
  if (!file_class->deletable)
    return refuse(text + " is a built-in memory file and cannot be deleted");
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  MemoryPath const path(relative_path);
  if (auto resolved = path_safety::resolve_inside_workspace(*root, path.normalized); !resolved)
    return std::unexpected(std::move(resolved).error());

  auto walk = walk_folders(*root, path.folders(), MissingFolders::answer);
  switch (walk.end) {
    case WalkEnd::opened:
      break;
    case WalkEnd::missing:
      return {};
    case WalkEnd::linked:
      return refuse(linked_folder_text(path, walk));
    default:
      return refuse("stat " + text + " failed: " + os(walk.error));
  }
  int const folder = walk.folder.get();
  struct stat info {};
  if (::fstatat(folder, path.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return refuse("stat " + text + " failed: " + os(errno));
  }
  // The link itself is removed, without going to the trash, and the file it points to is left
  // alone.
  if (S_ISLNK(info.st_mode)) {
    if (::unlinkat(folder, path.name().c_str(), 0) != 0)
      return refuse("delete " + text + " failed: " + os(errno));
    return {};
  }
  if (!S_ISREG(info.st_mode)) return refuse(text + " is not a regular file");

  if (auto trashed = trash::move_held_entry_to_trash(folder, path.name(), info, *root); !trashed)
    return refuse("move " + text + " to trash failed: " + trashed.error());
  return {};
}

// Keeps a suffix in either case: "a.MD" stays as it is, "a" becomes "a.md" and "a.txt" becomes
// "a.txt.md".
std::string with_md_extension(std::string_view name) {
  if (markdown_stem(name)) return std::string(name);
  return std::string(name) + ".md";
}

// Makes the folders above the path and leaves the file itself alone. The path is not classified,
// so it need not name a memory file.
std::expected<void, std::string> ensure_parent_dir(stdfs::path const& root,
                                                   std::string_view relative_path) {
  MemoryPath const path(relative_path);
  // The parent of a bare file name is the root, so there is nothing to make.
  if (path.pieces.size() < 2) return {};
  if (auto resolved = path_safety::resolve_inside_workspace(root, with_slashes(path.parent_text()));
      !resolved)
    return std::unexpected(std::move(resolved).error());
  auto parent = open_parent_for_change(root, path, MissingFolders::make);
  if (!parent) return std::unexpected(std::move(parent).error());
  return {};
}

// Uses the local date, so a new daily log begins at local midnight. The time comes from `clock`,
// so a caller decides what counts as now.
std::string today_stamp(runtime::Clock const& clock) {
  return time::format_local_date(
      time::Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now())));
}

// Compares the whole text, so the wording of the failed write and this one have to change
// together. Other errors pass through unchanged.
std::string map_conflict(std::string error) {
  if (error == "File changed externally") return std::string(kMemoryConflict);
  return error;
}

}  // namespace quillop::workspace_files::memory_files
