#include "workspace_files/transfer.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "fs/folder_listing.hpp"
#include "fs/unique_fd.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/file_path_check.hpp"
#include "workspace_files/path_safety.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quillop::workspace_files::transfer {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string with_errno(std::string_view prefix, int error_number) {
  return std::string(prefix) + base::os_error_text(error_number);
}

void warn(std::string message) { log::unified_log(log::LogLevel::warn, std::move(message)); }

// The path relative to `root` as the interface reads it, or nothing outside the root.
std::optional<std::string> relative_text(fs::path const& path, fs::path const& root) {
  if (!path_safety::lies_under(path, root)) return std::nullopt;
  std::string text = text::decode_utf8_lossy(path.lexically_relative(root).native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The first candidate number from `from` on whose slot is free: 0 stands for the name itself.
std::expected<unsigned, std::string> first_free_candidate(fs::path const& folder,
                                                          std::string_view name,
                                                          AutoRename auto_rename, unsigned from) {
  if (from == 0) {
    if (!slot_occupied(folder / name)) return 0U;
    if (auto_rename == AutoRename::no)
      return refuse("File " + std::string(name) + " already exists");
    from = 1;
  }
  for (unsigned n = from; n <= kMaximumNameNumber; ++n) {
    if (!slot_occupied(folder / numbered_name(name, n))) return n;
  }
  return refuse("Too many filename collisions for " + std::string(name));
}

// Creates the top item of a copy under the first free name from candidate `first` on.
// `create` makes the entry exclusively and answers 0 or the errno; a name another writer took
// since it was found free moves on to the next free one (or counts as taken without
// auto-rename).
template <class Create>
std::expected<ChosenName, std::string> claim_name(fs::path const& folder, std::string_view name,
                                                  unsigned first, AutoRename auto_rename,
                                                  std::string_view failure_prefix,
                                                  Create&& create) {
  unsigned n = first;
  while (true) {
    std::string candidate = numbered_name(name, n);
    int const error_number = create(folder / candidate);
    if (error_number == 0) return ChosenName{std::move(candidate), n != 0};
    if (error_number != EEXIST) return refuse(with_errno(failure_prefix, error_number));
    if (auto_rename == AutoRename::no)
      return refuse("File " + std::string(name) + " already exists");
    auto next = first_free_candidate(folder, name, auto_rename, n + 1);
    if (!next) return std::unexpected(next.error());
    n = *next;
  }
}

// Copies what `from` holds into `to` from their current offsets; 0 or the errno.
int copy_bytes(int from, int to) {
  bool kernel_copy = true;
  char buffer[65536];
  while (true) {
    if (kernel_copy) {
      ssize_t const copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (copied > 0) continue;
      if (copied == 0) return 0;
      if (errno == EINTR) continue;
      // Not offered between these two files: copy through the buffer instead.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EPERM) {
        kernel_copy = false;
        continue;
      }
      return errno;
    }
    ssize_t const count = ::read(from, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) return 0;
    for (ssize_t written = 0; written < count;) {
      ssize_t const step = ::write(to, buffer + written, static_cast<size_t>(count - written));
      if (step < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += step;
    }
  }
}

// A regular file opened for a copy, with its metadata.
struct OpenedSource {
  quillop::fs::UniqueFd fd;
  struct stat status {};
};

enum class OpenOutcome { opened, not_regular };

// The file held by `held` (an `O_PATH` descriptor, or one opened without following a link),
// checked by that handle to be a regular file and only then opened for reading, so a pipe or
// a device swapped in is never opened. The errno when the check or the open fails.
std::expected<std::pair<OpenOutcome, OpenedSource>, int> open_source(int held) {
  OpenedSource source;
  if (::fstat(held, &source.status) != 0) return std::unexpected(errno);
  if (!S_ISREG(source.status.st_mode)) return std::pair{OpenOutcome::not_regular, OpenedSource{}};
  auto opened = quillop::fs::reopen(held, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::unexpected(opened.error().value());
  source.fd = std::move(*opened);
  return std::pair{OpenOutcome::opened, std::move(source)};
}

// A new file `name` in `folder`, created exclusively (never through a link planted there);
// the errno.
std::expected<quillop::fs::UniqueFd, int> create_exclusively(int folder, char const* name) {
  quillop::fs::UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// The content and permission bits of `source` into the new file `destination`; the errno.
int fill_copy(OpenedSource const& source, int destination) {
  if (int const error_number = copy_bytes(source.fd.get(), destination); error_number != 0)
    return error_number;
  if (::fchmod(destination, source.status.st_mode & 07777) != 0) return errno;
  return 0;
}

// The folder `name` of `parent`, opened without following a link; the errno.
std::expected<quillop::fs::UniqueFd, int> open_folder_at(int parent, char const* name) {
  quillop::fs::UniqueFd fd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// Copies what the folder `source` holds into the folder `destination`, both held open; every
// entry on either side is reached through its folder's descriptor and never through a link.
// `source_path` names the source in messages and in the protected-folder check.
std::expected<void, std::string> copy_tree(int source, fs::path const& source_path, int destination) {
  auto listing = quillop::fs::FolderListing::open(source, ".");
  if (!listing) return refuse(with_errno("read_dir(" + source_path.string() + "): ", errno));
  while (auto listed = listing->next()) {
    std::string const name(listed->name);
    fs::path const entry = source_path / name;
    struct stat status {};
    if (::fstatat(listing->fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return refuse(with_errno("stat: ", errno));
    if (S_ISLNK(status.st_mode)) {
      warn("[workspace_files::transfer] skipped symlink " + entry.string() +
           " (copy_dir_recursive does not follow links)");
      continue;
    }
    // The outside copy checks only the path it was given; what lies below it (a home
    // folder's `.ssh`) must pass the same check on its own.
    if (!workspace_files::validate_file_path(entry.native())) {
      warn("[workspace_files::transfer] skipped protected " + entry.string());
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      struct stat present {};
      if (::mkdirat(destination, name.c_str(), 0777) != 0 &&
          !(errno == EEXIST && ::fstatat(destination, name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(present.st_mode)))
        return refuse(with_errno("mkdir failed: ", errno));
      auto from = open_folder_at(listing->fd(), name.c_str());
      if (!from) return refuse(with_errno("read_dir(" + entry.string() + "): ", from.error()));
      auto to = open_folder_at(destination, name.c_str());
      if (!to) return refuse(with_errno("mkdir failed: ", to.error()));
      if (auto copied = copy_tree(from->get(), entry, to->get()); !copied) return copied;
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      warn("[workspace_files::transfer] skipped special file " + entry.string());
      continue;
    }
    quillop::fs::UniqueFd held(::openat(listing->fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held) return refuse(with_errno("copy: ", errno));
    auto opened = open_source(held.get());
    if (!opened) return refuse(with_errno("copy: ", opened.error()));
    if (opened->first == OpenOutcome::not_regular) {
      warn("[workspace_files::transfer] skipped special file " + entry.string());
      continue;
    }
    auto created = create_exclusively(destination, name.c_str());
    if (!created) return refuse(with_errno("copy: ", created.error()));
    if (int const failed = fill_copy(opened->second, created->get()); failed != 0)
      return refuse(with_errno("copy: ", failed));
  }
  return {};
}

// Creates the top folder of a copy in the held folder `folder` and copies the held folder
// `source` into it.
std::expected<ChosenName, std::string> copy_folder_to_new_name(int source, fs::path const& source_path, int folder,
                                                               std::string_view name, unsigned first,
                                                               AutoRename auto_rename) {
  fs::path const through = quillop::fs::path_through(folder);
  auto claimed = claim_name(through, name, first, auto_rename, "mkdir failed: ", [folder](fs::path const& path) {
    return ::mkdirat(folder, path.filename().c_str(), 0777) == 0 ? 0 : errno;
  });
  if (!claimed) return claimed;
  auto to = open_folder_at(folder, claimed->name.c_str());
  if (!to) return refuse(with_errno("mkdir failed: ", to.error()));
  if (auto copied = copy_tree(source, source_path, to->get()); !copied) return std::unexpected(copied.error());
  return claimed;
}

// Copies the held regular file `source` into a new file of the held folder `folder`. A source
// that turns out not to be a regular file gives `unsupported`.
std::expected<ChosenName, std::string> copy_file_to_new_name(int source, int folder, std::string_view name,
                                                             unsigned first, AutoRename auto_rename,
                                                             std::string const& unsupported) {
  auto opened = open_source(source);
  if (!opened) return refuse(with_errno("copy failed: ", opened.error()));
  if (opened->first == OpenOutcome::not_regular) return refuse(unsupported);
  quillop::fs::UniqueFd destination;
  auto claimed = claim_name(quillop::fs::path_through(folder), name, first, auto_rename, "copy failed: ",
                            [&destination, folder](fs::path const& path) {
                              auto created = create_exclusively(folder, path.filename().c_str());
                              if (!created) return created.error();
                              destination = std::move(*created);
                              return 0;
                            });
  if (!claimed) return claimed;
  if (int const failed = fill_copy(opened->second, destination.get()); failed != 0)
    return refuse(with_errno("copy failed: ", failed));
  return claimed;
}

std::expected<CopiedFile, std::string> copied_file(std::string source, fs::path const& destination,
                                                   fs::path const& root, bool renamed) {
  auto relative = relative_text(destination, root);
  if (!relative) return refuse("Resolved path escaped workspace");
  return CopiedFile{std::move(source), std::move(*relative), renamed};
}

// `copy_one_path` into the folder `target` held open beneath the root; `target_path` is its
// lexical path, for the answer.
std::expected<CopiedFile, std::string> copy_one_path_into(std::string_view source, int target,
                                                          fs::path const& target_path, fs::path const& root,
                                                          AutoRename auto_rename) {
  auto checked = path_safety::validate_external_read_path(source);
  if (!checked) return std::unexpected(checked.error());
  fs::path const read_from(*checked);
  quillop::fs::UniqueFd held(::open(read_from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return refuse(with_errno("stat failed: ", errno));
  struct stat status {};
  if (::fstat(held.get(), &status) != 0) return refuse(with_errno("stat failed: ", errno));
  // The check again where the held entry really lies: a folder on the way swapped for a link
  // after the first check cannot lead the copy into a protected folder.
  auto real_source = quillop::fs::real_path_of(held.get());
  if (!real_source) return refuse("stat failed: " + base::os_error_text(real_source.error()));
  if (auto refused = workspace_files::validate_file_path(real_source->native()); !refused)
    return std::unexpected(refused.error());
  if (S_ISDIR(status.st_mode)) {
    // A folder copied into one of its own folders would copy its own output without end.
    auto real_target = quillop::fs::real_path_of(target);
    if (!real_target) return refuse("Target directory canonicalize failed");
    if (path_safety::lies_under(*real_target, *real_source)) return refuse("Cannot copy folder into itself");
  }
  auto name = last_component(source);
  if (!name) return refuse("source has no filename");
  auto first = first_free_candidate(quillop::fs::path_through(target), *name, auto_rename, 0);
  if (!first) return std::unexpected(first.error());

  std::string const unsupported = "Unsupported file type for " + std::string(source);
  std::expected<ChosenName, std::string> chosen;
  if (S_ISDIR(status.st_mode))
    chosen = copy_folder_to_new_name(held.get(), read_from, target, *name, *first, auto_rename);
  else if (S_ISREG(status.st_mode))
    chosen = copy_file_to_new_name(held.get(), target, *name, *first, auto_rename, unsupported);
  else
    return refuse(unsupported);
  if (!chosen) return std::unexpected(chosen.error());
  return copied_file(std::string(source), target_path / chosen->name, root, chosen->renamed);
}

// `copy_internal_one` into the folder `target` held open beneath the root; -1 for a target
// whose resolution left the workspace, which each source reports after its own checks.
std::expected<CopiedFile, std::string> copy_internal_into(std::string_view source, fs::path const& root, int target) {
  auto resolved = path_safety::open_existing_inside_workspace(root, source);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat status {};
  if (::fstat(resolved->fd.get(), &status) != 0) return refuse(with_errno("stat failed: ", errno));
  if (target < 0) return refuse("Target escapes workspace root via symlink");
  auto real_target = quillop::fs::real_path_of(target);
  if (!real_target) return refuse("Target directory canonicalize failed");
  if (!path_safety::lies_inside_workspace(*real_target, root)) return refuse("Target escapes workspace root via symlink");
  if (S_ISDIR(status.st_mode) && path_safety::lies_under(*real_target, resolved->real_path))
    return refuse("Cannot copy folder into itself");
  auto name = last_component(resolved->real_path.native());
  if (!name) return refuse("source has no filename");
  auto first = first_free_candidate(quillop::fs::path_through(target), *name, AutoRename::yes, 0);
  if (!first) return std::unexpected(first.error());

  std::expected<ChosenName, std::string> chosen;
  if (S_ISDIR(status.st_mode))
    chosen = copy_folder_to_new_name(resolved->fd.get(), resolved->real_path, target, *name, *first, AutoRename::yes);
  else if (S_ISREG(status.st_mode))
    chosen = copy_file_to_new_name(resolved->fd.get(), target, *name, *first, AutoRename::yes, "Unsupported file type");
  else
    return refuse("Unsupported file type");
  if (!chosen) return std::unexpected(chosen.error());
  return copied_file(std::string(source), *real_target / chosen->name, root, chosen->renamed);
}

}  // namespace

boost::json::value to_json(CopiedFile const& file) {
  boost::json::object object;
  object["sourcePath"] = file.source_path;
  object["targetPath"] = file.target_path;
  object["renamed"] = file.renamed;
  return object;
}

boost::json::value to_json(CopyResult const& result) {
  boost::json::object object;
  object["success"] = true;
  boost::json::array copied;
  for (auto const& file : result.copied_files) copied.push_back(to_json(file));
  object["copiedFiles"] = std::move(copied);
  boost::json::array errors;
  for (auto const& error : result.errors) errors.emplace_back(error);
  object["errors"] = std::move(errors);
  return object;
}

bool slot_occupied(fs::path const& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::pair<std::string_view, std::string_view> split_for_numbering(std::string_view name) {
  auto const dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  auto const [stem, extension] = split_for_numbering(name);
  return std::string(stem) + "_" + std::to_string(n) + std::string(extension);
}

std::expected<ChosenName, std::string> unique_target_name(fs::path const& folder,
                                                          std::string_view name,
                                                          AutoRename auto_rename) {
  auto n = first_free_candidate(folder, name, auto_rename, 0);
  if (!n) return std::unexpected(n.error());
  return ChosenName{numbered_name(name, *n), *n != 0};
}

std::optional<std::string> last_component(std::string_view path) {
  std::string_view last;
  bool seen_name = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view const part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      seen_name = true;
    }
    start = end + 1;
  }
  if (!seen_name || last == "..") return std::nullopt;
  return text::decode_utf8_lossy(last);
}

std::expected<void, std::string> copy_dir_recursive(fs::path const& source,
                                                    fs::path const& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return refuse("mkdir failed: " + base::os_error_text(error));
  // A link planted where the destination should be would carry the copy elsewhere.
  quillop::fs::UniqueFd to(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) return refuse(with_errno("mkdir failed: ", errno == ELOOP ? ENOTDIR : errno));
  fs::path const absolute = fs::absolute(source, error);
  if (error) return refuse("read_dir(" + source.string() + "): " + base::os_error_text(error));
  quillop::fs::UniqueFd from(::open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!from) return refuse(with_errno("read_dir(" + absolute.string() + "): ", errno));
  return copy_tree(from.get(), absolute, to.get());
}

std::expected<CopiedFile, std::string> copy_one_path(std::string_view source,
                                                     fs::path const& target_folder,
                                                     fs::path const& root,
                                                     AutoRename auto_rename) {
  auto target = path_safety::open_folder_inside_workspace(root, target_folder, "Target directory canonicalize failed");
  if (!target) return std::unexpected(target.error());
  return copy_one_path_into(source, target->fd.get(), target_folder, root, auto_rename);
}

std::expected<CopiedFile, std::string> copy_internal_one(std::string_view source,
                                                         fs::path const& root,
                                                         fs::path const& target_folder) {
  auto target = path_safety::open_folder_inside_workspace(root, target_folder, "Target directory canonicalize failed");
  if (!target && target.error() != path_safety::kEscapesViaSymlink) return std::unexpected(target.error());
  return copy_internal_into(source, root, target ? target->fd.get() : -1);
}

std::expected<CopyResult, std::string> copy_paths(CopyPathsRequest const& request) {
  if (request.source_paths.empty()) return refuse("sourcePaths is required");
  auto root = path_safety::validate_workspace_root(request.workspace);
  if (!root) return std::unexpected(root.error());
  auto target = path_safety::resolve_inside_workspace(*root, request.target_dir);
  if (!target) return std::unexpected(target.error());
  // Made and held beneath the root: a link on the way (`docs -> ~`) cannot land the copies
  // outside the workspace.
  auto folder = path_safety::make_folder_inside_workspace(*root, *target, "Failed to create target directory: ");
  if (!folder) return std::unexpected(folder.error());

  CopyResult result;
  for (auto const& source : request.source_paths) {
    if (request.cancel && request.cancel->load()) {
      result.errors.push_back(source + ": " + std::string(kCancelledReason));
      continue;
    }
    auto copied = copy_one_path_into(source, folder->fd.get(), *target, *root, request.auto_rename);
    if (copied) {
      result.copied_files.push_back(std::move(*copied));
      continue;
    }
    warn("[workspace_files::copy] skipping " + source + ": " + copied.error());
    result.errors.push_back(source + ": " + copied.error());
  }
  return result;
}

std::expected<CopyResult, std::string> copy_internal(CopyInternalRequest const& request) {
  if (request.source_paths.empty()) return refuse("sourcePaths is required");
  auto root = path_safety::validate_workspace_root(request.workspace);
  if (!root) return std::unexpected(root.error());
  auto target = path_safety::resolve_inside_workspace(*root, text::trim(request.target_dir));
  if (!target) return std::unexpected(target.error());
  auto folder = path_safety::open_folder_inside_workspace(*root, *target, "Target must be an existing directory");
  if (!folder && folder.error() != path_safety::kEscapesViaSymlink) return std::unexpected(folder.error());
  int const target_folder = folder ? folder->fd.get() : -1;

  CopyResult result;
  for (auto const& source : request.source_paths) {
    std::string const trimmed(text::trim(source));
    if (request.cancel && request.cancel->load()) {
      result.errors.push_back(trimmed + ": " + std::string(kCancelledReason));
      continue;
    }
    auto copied = copy_internal_into(trimmed, *root, target_folder);
    if (copied)
      result.copied_files.push_back(std::move(*copied));
    else
      result.errors.push_back(trimmed + ": " + copied.error());
  }
  return result;
}

}  // namespace quillop::workspace_files::transfer
