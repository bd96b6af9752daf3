/*
 * Decides whether a path belongs to a workspace, and opens, reads or replaces files. Work starts
 * from the canonical root that validate_workspace_root answers; resolve_inside_workspace joins a
 * relative path to it by text alone, and later steps look at the disk. From there the resolve
 * functions answer a path, while the open functions answer a descriptor, which keeps naming the
 * same entry when the path is changed afterwards. The data folder's skills, commands and agents
 * count as inside for open_inside and really_inside, but not for read_workspace_file_no_follow.
 * Failures come back as text, and calls share no state.
 */
#include "workspace_files/path_safety.hpp"

#include <fmt/format.h>

#include "workspace_files/file_path_check.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "base/os_error.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <vector>

namespace quillop::workspace_files::path_safety {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The number is a parameter so that the caller picks up errno right after the failing call, before
// other work can change it.
std::unexpected<std::string> refuse_with_errno(std::string_view prefix, int error_number) {
  return std::unexpected(std::string(prefix) + base::os_error_text(error_number));
}

std::unexpected<std::string> refuse_with(std::string_view prefix, std::error_code const& error) {
  return std::unexpected(std::string(prefix) + base::os_error_text(error));
}

// Accepts a name that can be one step down a folder tree. open_relative_file_no_follow relies on
// it before openat, because O_NOFOLLOW stops links but not "..".
bool is_normal_name(fs::path const& part) {
  return !part.empty() && part != "." && part != ".." && !part.has_root_directory() &&
         !part.has_root_name();
}

// The components of `path`, without the empty one a trailing separator yields.
std::vector<fs::path> components_of(fs::path const& path) {
  std::vector<fs::path> parts;
  for (auto const& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The remainder of `path` below `folder`, or nothing when it does not lie under it.
std::optional<fs::path> strip_folder(fs::path const& path, fs::path const& folder) {
  // Whole components are compared, so /w/ab does not lie under /w/a although its text starts that
  // way. Equal paths give an empty remainder, which is still a value, so lies_under answers true
  // for them. The disk is not read and ".." is not folded; both paths need to be resolved
  // beforehand.
  auto const parts = components_of(path);
  auto const prefix = components_of(folder);
  if (prefix.size() > parts.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin()))
    return std::nullopt;
  fs::path remainder;
  for (auto part = parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()); part != parts.end();
       ++part)
    remainder /= *part;
  return remainder;
}

// True when the real location `canonical` lies under the canonical root, or under the data
// folder's `skills`, `commands` or `agents` folder, which workspaces link to.
bool really_inside(fs::path const& canonical, fs::path const& canonical_root) {
  if (lies_under(canonical, canonical_root)) return true;
  // Without a data folder the root alone decides.
  if (auto data_dir = identity::quillop_data_dir()) {
    for (char const* linked : {"skills", "commands", "agents"}) {
      if (lies_under(canonical, *data_dir / linked)) return true;
    }
  }
  return false;
}

bool contains_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

bool has_control_character(std::string_view text) {
  // Code points below 0x20 and 0x7F are single bytes in UTF-8; no other byte of a valid
  // sequence falls in that range.
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control character
    // without this cast.
    auto const byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Reads until the end of the file or until `limit` bytes are held.
bool read_up_to(int fd, std::uint64_t limit, std::string& out, int& error_number) {
  char buffer[65536];
  // The limit counts what `out` already holds. With an empty `out` and a limit of 100000, the
  // first read asks for 65536 bytes and, if it gets them, the next for 34464. Reaching the limit
  // is a success just like the end of the file, so callers that must tell them apart ask for one
  // byte more than they accept.
  while (out.size() < limit) {
    auto const want =
        static_cast<size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    ssize_t const count = ::read(fd, buffer, want);
    if (count < 0) {
      // A signal arrived before any data was read; the same read is tried again.
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    if (count == 0) break;
    out.append(buffer, static_cast<size_t>(count));
  }
  return true;
}

// The data folder's linked folder that `canonical` lies under, canonicalised.
std::optional<fs::path> linked_data_folder_of(fs::path const& canonical) {
  auto data_dir = identity::quillop_data_dir();
  if (!data_dir) return std::nullopt;
  for (char const* linked : {"skills", "commands", "agents"}) {
    if (!lies_under(canonical, *data_dir / linked)) continue;
    std::error_code error;
    fs::path real = fs::canonical(*data_dir / linked, error);
    // The real path is needed because strip_folder compares it with canonical paths. A folder that
    // cannot be canonicalised is passed over.
    if (!error) return real;
  }
  return std::nullopt;
}

// make_folder_inside_workspace compares an error with this same constant to tell an escape from a
// folder that is missing, so the text must stay one shared value.
std::unexpected<std::string> escapes_via_symlink() {
  return refuse(kEscapesViaSymlink);
}

// `joined` (below the canonical `root`, lexically) opened beneath the root with `flags`.
// A resolution that leaves the root is retried beneath the data folder's linked folder it
// reaches, if any; `missing_text` for every other failure.
std::expected<HeldPath, std::string> open_inside(fs::path const& root, fs::path const& joined, int flags,
                                                 std::string_view missing_text, HeldFor held_for = HeldFor::changes) {
  auto const relative = strip_folder(joined, root);
  if (!relative) {
    // A real location the caller read from a descriptor may lie in a linked data folder.
    auto const linked = linked_data_folder_of(joined);
    auto const below = linked ? strip_folder(joined, *linked) : std::nullopt;
    if (!below) return refuse("Path escapes workspace root");
    auto linked_fd = quillop::fs::open_root(*linked);
    if (!linked_fd) return refuse(missing_text);
    auto opened = quillop::fs::open_beneath(linked_fd->get(), below->native(), flags);
    if (!opened) return opened.error() == std::errc::cross_device_link ? escapes_via_symlink() : refuse(missing_text);
    auto real = quillop::fs::real_path_of(opened->get());
    if (!real) return refuse(missing_text);
    return HeldPath{.fd = std::move(*opened), .real_path = std::move(*real)};
  }
  auto root_fd = quillop::fs::open_root(root);
  if (!root_fd) return refuse("Workspace root canonicalize failed");
  auto opened = quillop::fs::open_beneath(root_fd->get(), relative->native(), flags);
  // cross_device_link is how a resolution that leaves the root is reported. Other errors, such as
  // a missing entry, skip this retry.
  if (!opened && opened.error() == std::errc::cross_device_link) {
    // Workspaces link the data folder's skills and commands: such an entry is resolved
    // beneath the linked folder it reaches, so the same guarantee holds there.
    std::error_code error;
    fs::path const canonical = fs::canonical(joined, error);
    if (error) return refuse(missing_text);
    auto const linked = linked_data_folder_of(canonical);
    // A link that leaves the root and comes back to it is refused too: its real location lies
    // inside, yet the resolution beneath the root failed.
    if (!linked || lies_under(canonical, root)) return escapes_via_symlink();
    auto linked_fd = quillop::fs::open_root(*linked);
    if (!linked_fd) return escapes_via_symlink();
    // If /w/skills links to the data folder's skills, opening /w/skills leaves an empty remainder,
    // and /w/skills/a/b.md leaves a/b.md.
    auto const below = strip_folder(canonical, *linked);
    opened = quillop::fs::open_beneath(linked_fd->get(), below ? below->native() : std::string(), flags);
  }
  // An entry that may not be read can still be held with O_PATH, which needs no read permission on
  // the entry itself. Passing HeldFor::changes ends the recursion after one step and fills
  // real_path, but the descriptor then cannot be read from.
  if (!opened && held_for == HeldFor::reading && opened.error() == std::errc::permission_denied)
    return open_inside(root, joined, O_PATH, missing_text, HeldFor::changes);
  if (!opened) {
    if (opened.error() == std::errc::cross_device_link) return escapes_via_symlink();
    return refuse(missing_text);
  }
  // Holding for reading skips the lookup of the real path here, so callers must expect real_path
  // to be empty.
  if (held_for == HeldFor::reading) return HeldPath{.fd = std::move(*opened), .real_path = {}};
  // The path is asked of the open descriptor, not resolved from the name again, so it describes
  // the entry that is held even if the name now leads elsewhere.
  auto real = quillop::fs::real_path_of(opened->get());
  if (!real) return refuse(missing_text);
  return HeldPath{.fd = std::move(*opened), .real_path = std::move(*real)};
}

}  // namespace

std::expected<HeldPath, std::string> open_existing_inside_workspace(fs::path const& root, std::string_view relative,
                                                                    HeldFor held_for) {
  auto joined = resolve_inside_workspace(root, relative);
  if (!joined) return std::unexpected(joined.error());
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. O_PATH holds the entry without opening its
  // content.
  int const flags = held_for == HeldFor::reading ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH;
  return open_inside(root, *joined, flags, "File not found", held_for);
}

// `folder` is the full path, with the root in front, and not a relative one. O_DIRECTORY makes an
// entry of another kind fail with `missing_text`.
std::expected<HeldPath, std::string> open_folder_inside_workspace(fs::path const& root, fs::path const& folder,
                                                                  std::string_view missing_text) {
  return open_inside(root, folder, O_PATH | O_DIRECTORY, missing_text);
}

// Opens the folder if it is there and otherwise makes the missing levels. With /w/a present and
// /w/a/b/c wanted, "a" is opened, then "b" is made in "a" and "c" in "b". Levels made before a
// failure stay. An existing folder reached through a link into the data folder is answered, but
// new ones are not made there, since the loop resolves beneath the root alone.
std::expected<HeldPath, std::string> make_folder_inside_workspace(fs::path const& root, fs::path const& folder,
                                                                  std::string_view failure_prefix) {
  auto held = open_inside(root, folder, O_PATH | O_DIRECTORY, "");
  // An escape is final. Other failures are dropped here, because the walk below meets them again
  // and reports them with the system's text.
  if (held || held.error() == kEscapesViaSymlink) return held;
  auto const relative = strip_folder(folder, root);
  if (!relative) return refuse("Path escapes workspace root");
  auto root_fd = quillop::fs::open_root(root);
  if (!root_fd) return refuse("Workspace root canonicalize failed");
  auto failed = [&](int error_number) { return refuse_with_errno(failure_prefix, error_number); };
  // One folder at a time, each made in its parent held open and each resolved beneath the
  // root again, so a link put on the way is refused as any other leaving the root.
  quillop::fs::UniqueFd current;
  fs::path prefix;
  for (auto const& part : *relative) {
    if (part.empty()) continue;
    prefix /= part;
    auto next = quillop::fs::open_beneath(root_fd->get(), prefix.native(), O_PATH | O_DIRECTORY);
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      // `current` is the folder opened in the previous round; in the first round the root is the
      // parent.
      int const parent = current ? current.get() : root_fd->get();
      // EEXIST is let pass, since another caller may have made the entry after the lookup above.
      // The open that follows decides whether it can be used, and O_DIRECTORY refuses a file found
      // there.
      if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
      next = quillop::fs::open_beneath(root_fd->get(), prefix.native(), O_PATH | O_DIRECTORY);
    }
    if (!next) {
      if (next.error() == std::errc::cross_device_link) return escapes_via_symlink();
      return failed(next.error().value());
    }
    current = std::move(*next);
  }
  // Reached without a folder when `folder` is the root itself and the first attempt to open it
  // failed: the loop had no part to walk.
  if (!current) return failed(ENOENT);
  auto real = quillop::fs::real_path_of(current.get());
  if (!real) return failed(real.error().value());
  return HeldPath{.fd = std::move(current), .real_path = std::move(*real)};
}

// Holds the parent folder and hands back the entry's name beside it. The entry itself is not
// looked at, so it may be missing or be a link, and callers can create, rename or remove it
// relative to the held folder.
std::expected<HeldEntryPath, std::string> open_parent_inside_workspace(fs::path const& root, fs::path const& entry,
                                                                       std::string_view missing_text) {
  if (!entry.has_filename() || entry.filename() == "." || entry.filename() == "..")
    return refuse(missing_text);
  auto folder = open_folder_inside_workspace(root, entry.parent_path(), missing_text);
  if (!folder) return std::unexpected(folder.error());
  return HeldEntryPath{.entry = {.folder = std::move(folder->fd), .name = entry.filename().native()},
                       .real_folder = std::move(folder->real_path)};
}

// Wider than lies_under: the linked data folders count as inside as well. `canonical` must be a
// real location, because a link within it would not be noticed.
bool lies_inside_workspace(fs::path const& canonical, fs::path const& root) {
  return really_inside(canonical, root);
}

// True when no part is an ordinary name, so "/" and "/.." qualify, and so does an empty path.
bool is_filesystem_root(fs::path const& path) {
  return std::none_of(path.begin(), path.end(),
                      [](fs::path const& part) { return is_normal_name(part); });
}

bool lies_under(fs::path const& path, fs::path const& folder) {
  return strip_folder(path, folder).has_value();
}

std::expected<fs::path, std::string> validate_workspace_root(std::string_view workspace) {
  auto normalized = workspace_files::validate_file_path(workspace);
  if (!normalized) return std::unexpected(normalized.error());
  std::error_code error;
  if (!fs::is_directory(*normalized, error))
    return refuse("Workspace path is not a directory or does not exist: " + std::string(workspace));
  fs::path canonical = fs::canonical(*normalized, error);
  if (error) return refuse_with("Workspace root canonicalize failed: ", error);
  if (!text::is_valid_utf8(canonical.native())) return refuse("Workspace path is not valid UTF-8");
  // The check runs a second time on the real location, so a link with an accepted name cannot
  // stand in for a place the check refuses.
  if (auto refused = workspace_files::validate_file_path(canonical.native()); !refused)
    return std::unexpected(refused.error());
  // A workspace at the file-system root would make every path on the disk a workspace path.
  if (is_filesystem_root(canonical)) return refuse("Workspace root must not be a filesystem root");
  return canonical;
}

// Works on text alone, so the entry need not exist and links are not noticed. "a/../b//c/." gives
// b/c below the root, while "a/../../b" is refused at the second "..". A ".." removes the name
// before it even where that name is a link on the disk. An empty text gives the root.
std::expected<fs::path, std::string> resolve_inside_workspace(fs::path const& root,
                                                              std::string_view relative) {
  // Before anything looks at the text: an oversized one costs nothing more than this scan.
  if (auto refused = workspace_files::check_path_text(relative); !refused)
    return std::unexpected(refused.error());
  if (!relative.empty() && relative.front() == '/')
    return refuse("Path must be relative to workspace root");
  // The kept names, not the joined path, so that each ".." costs the same whatever the depth.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The bound includes the size so that an empty text or a trailing slash yields one last empty
  // part, which is skipped; `start` then passes the size and ends the loop.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view const part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return refuse("Path escapes workspace root");
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path joined = root;
  for (std::string_view const part : kept) joined /= part;
  // The first check saw just the relative text; this one sees the whole path with the root in
  // front.
  if (auto checked = workspace_files::validate_file_path(joined.native()); !checked)
    return std::unexpected(checked.error());
  return joined;
}

// Follows links and judges the place they end at. The entry must exist, and the answer is its real
// path, which may lie in a linked data folder instead of below the root.
std::expected<fs::path, std::string> resolve_existing_inside_workspace(fs::path const& root,
                                                                       std::string_view relative) {
  auto joined = resolve_inside_workspace(root, relative);
  if (!joined) return joined;
  std::error_code error;
  // Both sides are made canonical before the comparison; a root spelled through a link would
  // otherwise not match its own entries.
  fs::path const canonical_root = fs::canonical(root, error);
  if (error) return refuse("Workspace root canonicalize failed");
  fs::path canonical = fs::canonical(*joined, error);
  if (error) return refuse("File not found");
  if (really_inside(canonical, canonical_root)) return canonical;
  return refuse("Path escapes workspace root via symlink");
}

std::expected<void, std::string> validate_item_name(std::string_view name) {
  std::string_view const trimmed = text::trim(name);
  if (trimmed.empty()) return refuse("Name cannot be empty");
  if (trimmed.size() != name.size()) return refuse("Name cannot start or end with whitespace");
  // Two dots are refused anywhere in the name, so "a..b" fails as well.
  if (contains_any(name, "/\\") || name.find("..") != std::string_view::npos)
    return refuse("Name cannot contain path separators or '..'");
  if (contains_any(name, "\"*:<>?|")) return refuse("Name contains invalid characters");
  if (has_control_character(name)) return refuse("Name contains control characters");
  // Longer runs of dots were caught by the ".." test above, so "." is the name that gets this far.
  if (name.find_first_not_of('.') == std::string_view::npos)
    return refuse("Name cannot be only dots");
  if (is_windows_reserved_name(name))
    return refuse(fmt::format("'{}' is a reserved Windows filename", name));
  return {};
}

// Judges the part before the first dot, without regard to case: "con.tar.gz" and "COM1 .txt" are
// reserved, while "COM0", "COM10" and ".con" are not.
bool is_windows_reserved_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  if (stem.empty()) return false;
  std::string upper(stem);
  // Converts ASCII letters by hand, so the result does not depend on the locale.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// Writes the content to a temporary, compares the current file if `expected` is given, then
// commits. The target is taken as already checked, as no workspace root is consulted here. Without
// `expected` the file may be missing; with it, a missing file is an error.
std::expected<void, std::string> write_workspace_file(fs::path const& target,
                                                      std::string_view content,
                                                      std::optional<std::string_view> expected) {
  fs::path named = target;
  // A trailing separator leaves no file name, so /w/a/ is treated as /w/a.
  if (named.has_relative_path() && !named.has_filename()) named = named.parent_path();
  if (named.empty() || !named.has_relative_path())
    return refuse("Cannot determine parent directory");
  fs::path const name = named.filename();
  if (name.empty() || name == "." || name == "..") return refuse("Cannot determine filename");

  using quillop::fs::WriteStep;
  // The replacement keeps the file's permission bits: a 0600 `.env` must not come back
  // readable by everyone. A new file gets those of a new file.
  // Nothing is flushed; the staged temporary is removed on every failure below.
  auto staged = quillop::fs::StagedWrite::stage(named, content, quillop::fs::options_keeping_mode(named));
  if (!staged) {
    return refuse_with(staged.error().step == WriteStep::create_temporary ? "Failed to create tmp file: "
                                                                          : "Failed to write tmp file: ",
                       staged.error().error);
  }

  // The compare comes after the slow work of staging, so that just the commit stands between it
  // and the replacement.
  if (expected) {
    // Not through a link and not waiting on a pipe: the compare reads the file it replaces.
    int const current = ::open(named.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (current < 0) return refuse("File not found");
    std::string on_disk;
    int read_error = 0;
    // One byte more than expected is enough to see a longer file: with 10 expected bytes, a file
    // of 5000 is read up to 11 and already differs.
    bool const read = read_up_to(current, expected->size() + 1, on_disk, read_error);
    ::close(current);
    if (!read) return refuse_with_errno("Failed to read file: ", read_error);
    if (on_disk != *expected) return refuse("File changed externally");
  }

  if (auto committed = staged->commit(); !committed)
    return refuse_with("Failed to commit write: ", committed.error().error);
  return {};
}

// Accepts an absolute path or one relative to the root. Links among the parent folders are
// resolved first, and the real path must lie below the root; the file is then opened from the root
// down without following links. The last name itself must not be a link.
std::expected<WorkspaceFileBytes, std::string> read_workspace_file_no_follow(
    fs::path const& root, std::string_view path, std::uint64_t maximum) {
  std::error_code error;
  fs::path const canonical_root = fs::canonical(root, error);
  if (error) return refuse_with("Failed to resolve workspace path: ", error);

  fs::path entry;
  if (fs::path(path).is_absolute()) {
    entry = fs::path(path);
  } else {
    auto joined = resolve_inside_workspace(canonical_root, path);
    if (!joined) return std::unexpected(joined.error());
    entry = std::move(*joined);
  }

  // symlink_status looks at the entry itself. This has to come before canonical, which would
  // replace a link by its target and hide it.
  auto const status = fs::symlink_status(entry, error);
  if (error) return refuse_with("Attachment not found: ", error);
  if (fs::is_symlink(status)) return refuse("Attachment path must not be a symlink");
  if (!fs::is_regular_file(status)) return refuse("Attachment path must be a regular file");

  fs::path canonical = fs::canonical(entry, error);
  if (error) return refuse_with("Attachment not found: ", error);
  auto const remainder = strip_folder(canonical, canonical_root);
  if (!remainder) return refuse("Attachment path escapes the current workspace");
  if (remainder->empty()) return refuse("Attachment path must be a regular file");

  // Walking the canonical remainder again means that a folder swapped for a link since the
  // resolution makes the open fail.
  auto file = open_relative_file_no_follow(canonical_root.native(), *remainder);
  if (!file) return std::unexpected(file.error());

  struct stat opened {};
  // The kind and size are taken from the open descriptor, because the entry may have been replaced
  // since the first look.
  if (::fstat(file->get(), &opened) != 0)
    return refuse_with_errno("Failed to inspect opened attachment: ", errno);
  if (!S_ISREG(opened.st_mode)) return refuse("Attachment path must be a regular file");
  std::string const too_large = "Attachment exceeds " + std::to_string(maximum) + " bytes";
  if (static_cast<std::uint64_t>(opened.st_size) > maximum) return refuse(too_large);

  WorkspaceFileBytes answer{.canonical_path = std::move(canonical), .bytes = {}};
  // The size has passed the limit by now, so the reservation is at most `maximum`.
  answer.bytes.reserve(static_cast<size_t>(opened.st_size));
  int read_error = 0;
  // One byte past the maximum tells a file that grew since the size check.
  std::uint64_t const limit = maximum == UINT64_MAX ? maximum : maximum + 1;
  // With a maximum of 100 the limit is 101: a file that has grown to 150 bytes fills 101 and is
  // refused below. At the largest value, adding one would wrap to 0 and nothing would be read, so
  // it is used as it is.
  if (!read_up_to(file->get(), limit, answer.bytes, read_error))
    return refuse_with_errno("Failed to read attachment: ", read_error);
  if (answer.bytes.size() > maximum) return refuse(too_large);
  return answer;
}

// Opens one name at a time, each relative to the folder opened before. O_NOFOLLOW covers just the
// last component of a path, so a single open of the whole path would still follow links among its
// folders.
std::expected<quillop::fs::UniqueFd, std::string> open_relative_file_no_follow(
    std::string_view root, fs::path const& relative) {
  auto root_text = component_cstring(root);
  if (!root_text) return std::unexpected(root_text.error());
  quillop::fs::UniqueFd folder(
      ::open(root_text->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder) return refuse_with_errno("Failed to open workspace root: ", errno);

  std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.empty()) return refuse("Destination filename is invalid");
  // Stops before the last part, which is the file and is opened without O_DIRECTORY below.
  for (size_t index = 0; index + 1 < parts.size(); ++index) {
    if (!is_normal_name(parts[index])) return refuse("Unsafe workspace path component");
    auto name = component_cstring(parts[index].native());
    if (!name) return std::unexpected(name.error());
    quillop::fs::UniqueFd next(
        ::openat(folder.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!next)
      return refuse_with_errno("Workspace path contains an inaccessible or symlinked directory: ",
                               errno);
    // Takes over the deeper folder; the one before is released, so the depth does not use up
    // descriptors.
    folder = std::move(next);
  }
  if (!is_normal_name(parts.back())) return refuse("Destination filename is invalid");
  auto name = component_cstring(parts.back().native());
  if (!name) return std::unexpected(name.error());
  quillop::fs::UniqueFd file(
      ::openat(folder.get(), name->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return refuse_with_errno("Failed to open attachment: ", errno);
  // The descriptor was opened without blocking only so that a named pipe cannot stall the
  // open; reads of a regular file block as usual.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

// The system calls stop at the first NUL, so "a\0b" would otherwise open "a", a different entry
// from the one that was checked.
std::expected<std::string, std::string> component_cstring(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return refuse("Path contains a NUL byte");
  return std::string(name);
}

// Checks the given path and, if it can be resolved, its real location. A path that does not
// resolve passes on the first check alone, so a later read must still handle a missing file.
std::expected<std::string, std::string> validate_external_read_path(std::string_view path) {
  auto normalized = workspace_files::validate_file_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  std::error_code error;
  fs::path const canonical = fs::canonical(*normalized, error);
  // A real location that is not UTF-8 is checked too: the check works on bytes, and skipping
  // it would let a link with a plain name lead into a protected folder.
  if (!error) {
    if (auto refused = workspace_files::validate_file_path(canonical.native()); !refused)
      return std::unexpected(refused.error());
  }
  // The answer is the normalised path as given, with its links unresolved, and not the canonical
  // one.
  return normalized->native();
}

}  // namespace quillop::workspace_files::path_safety
