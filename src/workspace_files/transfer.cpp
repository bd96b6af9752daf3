#include "workspace_files/transfer.hpp"

#include "base/os_error.hpp"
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

// Opens `path` for reading without following a final link and without blocking (a pipe
// swapped in after the type check must not stall the copy), then checks by the handle that
// it is a regular file. The errno when the open or the check fails.
std::expected<std::pair<OpenOutcome, OpenedSource>, int> open_source(fs::path const& path) {
  OpenedSource source;
  source.fd = quillop::fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!source.fd) return std::unexpected(errno);
  if (::fstat(source.fd.get(), &source.status) != 0) return std::unexpected(errno);
  if (!S_ISREG(source.status.st_mode)) return std::pair{OpenOutcome::not_regular, OpenedSource{}};
  return std::pair{OpenOutcome::opened, std::move(source)};
}

// A new file at `path`, created exclusively (never through a link planted there); the errno.
std::expected<quillop::fs::UniqueFd, int> create_exclusively(fs::path const& path) {
  quillop::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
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

bool is_real_directory(fs::path const& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::expected<void, std::string> copy_tree(fs::path const& source, fs::path const& destination) {
  std::error_code error;
  fs::directory_iterator entries(source, error);
  if (error) return refuse("read_dir(" + source.string() + "): " + base::os_error_text(error));
  for (fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    fs::path const entry = entries->path();
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) return refuse(with_errno("stat: ", errno));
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
    fs::path const target = destination / entry.filename();
    if (S_ISDIR(status.st_mode)) {
      if (::mkdir(target.c_str(), 0777) != 0 && !(errno == EEXIST && is_real_directory(target)))
        return refuse(with_errno("mkdir failed: ", errno));
      if (auto copied = copy_tree(entry, target); !copied) return copied;
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      warn("[workspace_files::transfer] skipped special file " + entry.string());
      continue;
    }
    auto opened = open_source(entry);
    if (!opened) return refuse(with_errno("copy: ", opened.error()));
    if (opened->first == OpenOutcome::not_regular) {
      warn("[workspace_files::transfer] skipped special file " + entry.string());
      continue;
    }
    auto created = create_exclusively(target);
    if (!created) return refuse(with_errno("copy: ", created.error()));
    if (int const failed = fill_copy(opened->second, created->get()); failed != 0)
      return refuse(with_errno("copy: ", failed));
  }
  if (error) return refuse("read_dir entry: " + base::os_error_text(error));
  return {};
}

// Creates the top folder of a copy and copies `source` into it.
std::expected<ChosenName, std::string> copy_folder_to_new_name(fs::path const& source,
                                                               fs::path const& folder,
                                                               std::string_view name,
                                                               unsigned first,
                                                               AutoRename auto_rename) {
  auto claimed = claim_name(folder, name, first, auto_rename, "mkdir failed: ",
                            [](fs::path const& path) {
                              return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
                            });
  if (!claimed) return claimed;
  if (auto copied = copy_dir_recursive(source, folder / claimed->name); !copied)
    return std::unexpected(copied.error());
  return claimed;
}

// Copies the regular file `source` into a new file of `folder`. A source that turns out not
// to be a regular file once opened gives `unsupported`.
std::expected<ChosenName, std::string> copy_file_to_new_name(fs::path const& source,
                                                             fs::path const& folder,
                                                             std::string_view name, unsigned first,
                                                             AutoRename auto_rename,
                                                             std::string const& unsupported) {
  auto opened = open_source(source);
  if (!opened) return refuse(with_errno("copy failed: ", opened.error()));
  if (opened->first == OpenOutcome::not_regular) return refuse(unsupported);
  quillop::fs::UniqueFd destination;
  auto claimed = claim_name(folder, name, first, auto_rename, "copy failed: ",
                            [&destination](fs::path const& path) {
                              auto created = create_exclusively(path);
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
  if (!is_real_directory(destination)) return refuse(with_errno("mkdir failed: ", ENOTDIR));
  fs::path const absolute = fs::absolute(source, error);
  if (error) return refuse("read_dir(" + source.string() + "): " + base::os_error_text(error));
  return copy_tree(absolute, destination);
}

std::expected<CopiedFile, std::string> copy_one_path(std::string_view source,
                                                     fs::path const& target_folder,
                                                     fs::path const& root,
                                                     AutoRename auto_rename) {
  auto checked = path_safety::validate_external_read_path(source);
  if (!checked) return std::unexpected(checked.error());
  fs::path const read_from(*checked);
  struct stat status {};
  if (::lstat(read_from.c_str(), &status) != 0) return refuse(with_errno("stat failed: ", errno));
  if (S_ISDIR(status.st_mode)) {
    // A folder copied into one of its own folders would copy its own output without end.
    std::error_code error;
    fs::path const real_source = fs::canonical(read_from, error);
    if (error) return refuse("stat failed: " + base::os_error_text(error));
    fs::path const real_target = fs::canonical(target_folder, error);
    if (error) return refuse("Target directory canonicalize failed");
    if (path_safety::lies_under(real_target, real_source))
      return refuse("Cannot copy folder into itself");
  }
  auto name = last_component(source);
  if (!name) return refuse("source has no filename");
  auto first = first_free_candidate(target_folder, *name, auto_rename, 0);
  if (!first) return std::unexpected(first.error());

  std::string const unsupported = "Unsupported file type for " + std::string(source);
  std::expected<ChosenName, std::string> chosen;
  if (S_ISDIR(status.st_mode))
    chosen = copy_folder_to_new_name(read_from, target_folder, *name, *first, auto_rename);
  else if (S_ISREG(status.st_mode))
    chosen = copy_file_to_new_name(read_from, target_folder, *name, *first, auto_rename,
                                   unsupported);
  else
    return refuse(unsupported);
  if (!chosen) return std::unexpected(chosen.error());
  return copied_file(std::string(source), target_folder / chosen->name, root, chosen->renamed);
}

std::expected<CopiedFile, std::string> copy_internal_one(std::string_view source,
                                                         fs::path const& root,
                                                         fs::path const& target_folder) {
  auto resolved = path_safety::resolve_existing_inside_workspace(root, source);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat status {};
  if (::lstat(resolved->c_str(), &status) != 0) return refuse(with_errno("stat failed: ", errno));
  std::error_code error;
  fs::path const real_target = fs::canonical(target_folder, error);
  if (error) return refuse("Target directory canonicalize failed");
  fs::path const real_root = fs::canonical(root, error);
  if (error) return refuse("Workspace root canonicalize failed");
  if (!path_safety::lies_under(real_target, real_root))
    return refuse("Target escapes workspace root via symlink");
  if (S_ISDIR(status.st_mode) && path_safety::lies_under(real_target, *resolved))
    return refuse("Cannot copy folder into itself");
  auto name = last_component(resolved->native());
  if (!name) return refuse("source has no filename");
  auto first = first_free_candidate(real_target, *name, AutoRename::yes, 0);
  if (!first) return std::unexpected(first.error());

  std::expected<ChosenName, std::string> chosen;
  if (S_ISDIR(status.st_mode))
    chosen = copy_folder_to_new_name(*resolved, real_target, *name, *first, AutoRename::yes);
  else if (S_ISREG(status.st_mode))
    chosen = copy_file_to_new_name(*resolved, real_target, *name, *first, AutoRename::yes,
                                   "Unsupported file type");
  else
    return refuse("Unsupported file type");
  if (!chosen) return std::unexpected(chosen.error());
  return copied_file(std::string(source), real_target / chosen->name, real_root, chosen->renamed);
}

std::expected<CopyResult, std::string> copy_paths(CopyPathsRequest const& request) {
  if (request.source_paths.empty()) return refuse("sourcePaths is required");
  auto root = path_safety::validate_workspace_root(request.workspace);
  if (!root) return std::unexpected(root.error());
  auto target = path_safety::resolve_inside_workspace(*root, request.target_dir);
  if (!target) return std::unexpected(target.error());
  // A link on the way (`docs -> ~`) would land the copies outside the workspace.
  if (auto inside = path_safety::ensure_folder_really_inside(*root, *target); !inside)
    return std::unexpected(inside.error());
  std::error_code error;
  fs::create_directories(*target, error);
  if (error) return refuse("Failed to create target directory: " + base::os_error_text(error));

  CopyResult result;
  for (auto const& source : request.source_paths) {
    if (request.cancel && request.cancel->load()) {
      result.errors.push_back(source + ": " + std::string(kCancelledReason));
      continue;
    }
    auto copied = copy_one_path(source, *target, *root, request.auto_rename);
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
  std::error_code error;
  if (!fs::is_directory(*target, error)) return refuse("Target must be an existing directory");

  CopyResult result;
  for (auto const& source : request.source_paths) {
    std::string const trimmed(text::trim(source));
    if (request.cancel && request.cancel->load()) {
      result.errors.push_back(trimmed + ": " + std::string(kCancelledReason));
      continue;
    }
    auto copied = copy_internal_one(trimmed, *root, *target);
    if (copied)
      result.copied_files.push_back(std::move(*copied));
    else
      result.errors.push_back(trimmed + ": " + copied.error());
  }
  return result;
}

}  // namespace quillop::workspace_files::transfer
