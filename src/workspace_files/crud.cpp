/*
 * Creates, renames and moves entries inside a workspace. Each operation validates the root,
 * resolves the sent paths beneath it, and then works through parent folders held open, so a folder
 * swapped on the way does not redirect the change. `slot_occupied` answers plain name clashes
 * early, and a clash the system reports later comes back as `occupied`. Creating and renaming
 * answer with one error text, while moving gathers an error for each source that fails and goes
 * on.
 */
#include "workspace_files/crud.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/path_safety.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quillop::workspace_files::crud {
namespace {

namespace fs = std::filesystem;

// The loop in `move_one` also tries the plain name as number 0, so a source gets up to 10,000
// candidates.
constexpr unsigned kMostNumberedNames = 9999;

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// EEXIST alone becomes `occupied`, which callers turn into a name-taken text or a try with the
// next number. Other errors keep their number for the message.
std::unexpected<ChangeFailure> failure_from_errno(int error_number) {
  return std::unexpected(ChangeFailure{
      .kind = error_number == EEXIST ? ChangeFailure::Kind::occupied : ChangeFailure::Kind::system,
      .error = std::error_code(error_number, std::generic_category()),
  });
}

// The default `RenameCall`. Because the call goes through a pointer, a caller can pass another
// one, for instance one that fails with ENOSYS to reach the fallback in
// `rename_without_replacing`.
int system_renameat2(int old_dir, char const* old_path, int new_dir, char const* new_path,
                     unsigned flags) {
  return ::renameat2(old_dir, old_path, new_dir, new_path, flags);
}

}  // namespace

// Drops as many leading parts from `path` as `root` has. With root `/w/p` the parts are `/`, `w`
// and `p`, so three are skipped and `/w/p/a/b.txt` gives `a/b.txt`. The root itself gives an empty
// text, and a path outside comes back whole.
std::string relativize(fs::path const& path, fs::path const& root) {
  if (!path_safety::lies_under(path, root)) return text::decode_utf8_lossy(path.native());
  // A trailing slash adds an empty last part when a path is iterated. Leaving it out makes `/w/p/`
  // count three parts, like `/w/p`.
  auto const prefix_length =
      std::count_if(root.begin(), root.end(), [](fs::path const& part) { return !part.empty(); });
  fs::path remainder;
  std::ptrdiff_t seen = 0;
  for (auto const& part : path) {
    if (part.empty()) continue;
    if (seen++ >= prefix_length) remainder /= part;
  }
  std::string relative = text::decode_utf8_lossy(remainder.native());
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

// `lstat` looks at the entry itself, so a dangling link occupies its name. A status that cannot be
// read counts as free, and the create or rename that follows then reports its own error.
bool slot_occupied(fs::path const& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Puts the number before the last dot: `notes.txt` with 2 gives `notes (2).txt`, and `a.tar.gz`
// with 1 gives `a.tar (1).gz`. A dot in first place starts no extension, so `.env` with 1 gives
// `.env (1)`.
std::string numbered_name(std::string_view name, unsigned n) {
  auto const dot = name.rfind('.');
  bool const has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view const stem = has_extension ? name.substr(0, dot) : name;
  std::string_view const extension = has_extension ? name.substr(dot) : std::string_view();
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

std::expected<void, ChangeFailure> create_file_exclusively(fs::path const& path) {
  // O_EXCL also refuses a link at the name, dangling or not, so nothing is written through one.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failure_from_errno(errno);
  ::close(fd);
  return {};
}

std::expected<void, ChangeFailure> create_folder_exclusively(fs::path const& path) {
  // `mkdir` is exclusive by itself: a file, folder or link at the name fails with EEXIST. The
  // process's umask takes bits off the mode.
  if (::mkdir(path.c_str(), 0777) != 0) return failure_from_errno(errno);
  return {};
}

std::expected<void, ChangeFailure> rename_without_replacing(fs::path const& from,
                                                            fs::path const& to, RenameCall call) {
  if (call == nullptr) call = &system_renameat2;
  if (call(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, because later calls may change `errno`.
  int const error_number = errno;
  // EINVAL can mean that the file system does not know the flag, and ENOSYS that the kernel lacks
  // the call; only these two go on to the plain rename. If EINVAL had another cause, such as
  // moving a folder into itself, `rename` fails with it again and it is reported then.
  if (error_number != EINVAL && error_number != ENOSYS) return failure_from_errno(error_number);
  // `rename` replaces an existing file without asking, so the name has to be looked at first.
  if (slot_occupied(to)) return failure_from_errno(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return failure_from_errno(errno);
  return {};
}

std::expected<CreateResult, std::string> create_entry(std::string_view workspace,
                                                      std::string_view parent_dir,
                                                      std::string_view name, EntryKind kind) {
  std::string_view const trimmed_name = text::trim(name);
  if (auto checked = path_safety::validate_item_name(trimmed_name); !checked)
    return refuse(checked.error());
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return refuse(root.error());
  auto parent = path_safety::resolve_inside_workspace(*root, text::trim(parent_dir));
  if (!parent) return refuse(parent.error());
  // Every step below acts in the parent folder held open, never on its name again.
  auto folder = path_safety::open_folder_inside_workspace(*root, *parent, "Parent directory does not exist");
  if (!folder) return refuse(folder.error());

  bool const file = kind == EntryKind::file;
  std::string_view const occupied_text = file ? "File already exists" : "Folder already exists";
  fs::path const target = quillop::fs::path_through(folder->fd.get(), trimmed_name);
  if (slot_occupied(target)) return refuse(std::string(occupied_text));

  auto created = file ? create_file_exclusively(target) : create_folder_exclusively(target);
  if (!created) {
    // The name was taken after the look above; the caller gets the same text as for an early
    // clash.
    if (created.error().kind == ChangeFailure::Kind::occupied)
      return refuse(std::string(occupied_text));
    return refuse((file ? "Failed to create file: " : "Failed to create folder: ") +
                  base::os_error_text(created.error().error));
  }
  // Built from the resolved parent, not from `target`, which runs through the open descriptor and
  // is no path in the workspace.
  return CreateResult{.path = relativize(*parent / fs::path(std::string(trimmed_name)), *root)};
}

std::expected<RenameResult, std::string> rename_entry(std::string_view workspace,
                                                      std::string_view old_path,
                                                      std::string_view new_name) {
  std::string_view const trimmed_name = text::trim(new_name);
  if (auto checked = path_safety::validate_item_name(trimmed_name); !checked)
    return refuse(checked.error());
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return refuse(root.error());
  auto old_entry = path_safety::resolve_inside_workspace(*root, text::trim(old_path));
  if (!old_entry) return refuse(old_entry.error());
  if (!old_entry->has_relative_path()) return refuse("No parent directory");
  // The new name is joined to the old parent, so a rename keeps the entry in its folder.
  fs::path const new_entry = old_entry->parent_path() / fs::path(std::string(trimmed_name));
  // Only an old path naming the root itself leads here: the workspace folder is never renamed.
  if (*old_entry == *root) {
    if (slot_occupied(new_entry)) return refuse("Target name already exists");
    return refuse("Path escaped workspace");
  }
  auto held = path_safety::open_parent_inside_workspace(*root, *old_entry, "File or folder not found");
  if (!held) return refuse(held.error());
  int const folder = held->entry.folder.get();
  fs::path const from = quillop::fs::path_through(folder, held->entry.name);
  fs::path const to = quillop::fs::path_through(folder, trimmed_name);
  if (!slot_occupied(from)) return refuse("File or folder not found");
  // Renaming an entry to its present name ends here too, since the look finds the entry itself.
  if (slot_occupied(to)) return refuse("Target name already exists");

  if (auto renamed = rename_without_replacing(from, to); !renamed) {
    if (renamed.error().kind == ChangeFailure::Kind::occupied)
      return refuse("Target name already exists");
    return refuse("Rename failed: " + base::os_error_text(renamed.error().error));
  }
  return RenameResult{.new_path = relativize(new_entry, *root)};
}

namespace {

// Moves one source into the target folder held open; its message when it fails, nothing when
// it is moved or left where it is.
std::optional<std::string> move_one(fs::path const& root, fs::path const& target, int target_folder,
                                    std::string const& t, MoveResult& result) {
  auto source = path_safety::resolve_inside_workspace(root, t);
  if (!source) return "Invalid source " + t + ": " + source.error();
  if (*source == root) return "Cannot move folder into itself: " + t;
  auto held = path_safety::open_parent_inside_workspace(root, *source, "Not found: " + t);
  if (!held) {
    // Only a path leading out through a link gets the "Invalid source" prefix. Other texts, such
    // as the "Not found" one passed in above, go out as they are.
    if (held.error() == path_safety::kEscapesViaSymlink) return "Invalid source " + t + ": " + held.error();
    return held.error();
  }
  fs::path const from = quillop::fs::path_through(held->entry.folder.get(), held->entry.name);
  if (!slot_occupied(from)) return "Not found: " + t;
  // Stops a folder from going into its own subtree, such as `docs` into `docs/old`. It comes after
  // the existence check, so a missing source is reported as not found.
  if (path_safety::lies_under(target, *source)) return "Cannot move folder into itself: " + t;
  if (!source->has_filename()) return "Cannot determine filename for " + t;
  // Without this, an entry already in the target would find its own name occupied and be renamed
  // to a numbered one.
  if (source->parent_path() == target) return std::nullopt;

  std::string const name = text::decode_utf8_lossy(source->filename().native());
  // Each free-looking name is claimed by the rename itself; one taken meanwhile sends the
  // entry on to the next number, as an occupied one would have.
  for (unsigned n = 0; n <= kMostNumberedNames; ++n) {
    // If the target holds `report.pdf` and `report (1).pdf`, numbers 0 and 1 are passed over and
    // the entry becomes `report (2).pdf`.
    std::string const candidate = n == 0 ? name : numbered_name(name, n);
    fs::path const destination = quillop::fs::path_through(target_folder, candidate);
    if (slot_occupied(destination)) continue;
    auto renamed = rename_without_replacing(from, destination);
    if (renamed) {
      result.moved_files.push_back(
          MovedFile{.old_path = relativize(*source, root), .new_path = relativize(target / candidate, root)});
      return std::nullopt;
    }
    // Another number would not cure such an error, so the source is given up at once.
    if (renamed.error().kind != ChangeFailure::Kind::occupied)
      return "Move " + t + " failed: " + base::os_error_text(renamed.error().error);
  }
  return "Too many name collisions in target for " + t;
}

}  // namespace

std::expected<MoveResult, std::string> move_entries(std::string_view workspace,
                                                    std::vector<std::string> const& source_paths,
                                                    std::string_view target_dir,
                                                    std::atomic<bool> const* cancel) {
  if (source_paths.empty()) return refuse("sourcePaths is required");
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return refuse(root.error());
  auto target = path_safety::resolve_inside_workspace(*root, text::trim(target_dir));
  if (!target) return refuse(target.error());
  // Opened once and held for the whole loop, so the sources all go into the same folder even if
  // its name is given to another meanwhile.
  auto folder = path_safety::open_folder_inside_workspace(*root, *target, "Target must be an existing directory");
  if (!folder) return refuse(folder.error());

  MoveResult result;
  for (std::string const& sent : source_paths) {
    std::string const t(text::trim(sent));
    // Looked at before each source and not during a move. If it is set after the first of three,
    // that one stays moved and the other two are listed as cancelled.
    if (cancel && cancel->load()) {
      result.errors.push_back("Cancelled: " + t);
      continue;
    }
    // A source already in the target gives no error and no record, so it appears in neither list.
    if (auto failed = move_one(*root, *target, folder->fd.get(), t, result)) result.errors.push_back(std::move(*failed));
  }
  return result;
}

}  // namespace quillop::workspace_files::crud
