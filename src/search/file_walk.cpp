/*
 * Lists the files of a folder tree that qualify by name, type and size, and later reads one back
 * as text. The walk decides from names and lstat metadata and opens no file, so content that is
 * not UTF-8 is found out only at the read. The modification time and size stored in each entry are
 * the values the read expects, and a difference in either yields nothing. Both sides get their
 * milliseconds from the same conversion, so plain equality is enough.
 */
#include "search/file_walk.hpp"

#include "fs/unique_fd.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

namespace quillop::search::file_indexer {

namespace {

constexpr std::array<std::string_view, 6> kSkippedDirs = {"node_modules", "target", "dist",
                                                          "build",        "venv",   "__pycache__"};

// Entries must be lower-case, since the lookup is exact and the walk passes a lower-cased
// extension. The array size must equal the number of entries: a spare slot would be an empty
// string, which matches a name ending in "." such as "notes.".
constexpr std::array<std::string_view, 51> kBinaryExtensions = {
    "png", "jpg",  "jpeg", "gif", "bmp",  "ico",  "webp",  "svg",    "avif", "mp3",   "mp4",  "avi",    "mov",
    "wav", "ogg",  "webm", "flac", "zip", "tar",  "gz",    "rar",    "7z",   "bz2",   "xz",   "zst",    "pdf",
    "doc", "docx", "xls",  "xlsx", "ppt", "pptx", "woff",  "woff2",  "ttf",  "eot",   "otf",  "exe",    "dll",
    "so",  "dylib", "a",   "lib",  "sqlite", "db", "sqlite3", "pyc", "pyo",  "class", "o",    "obj"};

std::uint64_t mtime_ms_of(struct stat const& status) {
  return mtime_ms_from(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

}  // namespace

bool should_skip_dir(std::string_view name) {
  if (name.starts_with('.')) return true;
  return std::ranges::find(kSkippedDirs, name) != kSkippedDirs.end();
}

bool is_binary_extension(std::string_view extension) {
  return std::ranges::find(kBinaryExtensions, extension) != kBinaryExtensions.end();
}

std::optional<std::string> file_extension(std::filesystem::path const& path) {
  std::string const name = path.filename().native();
  auto const dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view const extension = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  return text::to_lower(extension);
}

// Whole milliseconds, rounded down: 2 s and 1,999,999 ns give 2001. The sign test comes first
// because casting a negative value to unsigned would give a huge time.
std::uint64_t mtime_ms_from(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

std::string relative_path_text(std::filesystem::path const& root, std::filesystem::path const& path) {
  // Component-wise, so /a/bc is not taken to lie under /a/b; the empty name a trailing "/"
  // leaves is no component.
  auto const components = [](std::filesystem::path const& p) {
    std::vector<std::string> out;
    for (auto const& part : p)
      if (!part.empty() && part != ".") out.push_back(part.native());
    return out;
  };
  auto const base = components(root);
  auto const whole = components(path);
  // The length test must come first, as std::equal reads as many components of the path as the
  // root has. With root /a/b, /a/b/c/d.txt leaves "c/d.txt", and the root itself leaves an empty
  // text.
  if (whole.size() < base.size() || !std::equal(base.begin(), base.end(), whole.begin()))
    return text::decode_utf8_lossy(path.native());
  std::string joined;
  for (auto part = whole.begin() + static_cast<std::ptrdiff_t>(base.size()); part != whole.end(); ++part) {
    if (!joined.empty()) joined += '/';
    joined += *part;
  }
  // Decoding comes last, so the components above are compared as raw bytes.
  return text::decode_utf8_lossy(joined);
}

void walk_dir(std::filesystem::path const& root, std::filesystem::path const& dir, WalkResult& files) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return;
  for (auto const end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) return;
    auto const path = entries->path();
    std::string const name = text::decode_utf8_lossy(path.filename().native());
    struct stat status{};
    // lstat describes a link itself, not its target, so a link to a folder is not taken for a
    // folder and cannot lead the recursion into a loop. An entry that has vanished since the
    // listing is passed over.
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      // Only subfolders are tested, so a starting folder named "build" is still walked.
      if (!should_skip_dir(name)) walk_dir(root, path, files);
      continue;
    }
    if (S_ISLNK(status.st_mode)) continue;
    if (auto const extension = file_extension(path); extension && is_binary_extension(*extension)) continue;
    auto const size = static_cast<std::uint64_t>(status.st_size);
    if (size > kMaxIndexableFileBytes || name.starts_with('.') || !S_ISREG(status.st_mode)) continue;
    auto relative = relative_path_text(root, path);
    // Two names with different invalid bytes can decode to the same key; the entry visited last
    // then stays.
    files.insert_or_assign(relative, WalkEntry{.relative_path = relative,
                                               .absolute_path = path,
                                               .mtime_ms = mtime_ms_of(status),
                                               .size = size});
  }
}

std::optional<std::string> read_indexable_file(std::filesystem::path const& path, std::uint64_t expected_mtime_ms,
                                               std::uint64_t expected_size) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kMaxIndexableFileBytes)
    return std::nullopt;
  if (mtime_ms_of(status) != expected_mtime_ms || static_cast<std::uint64_t>(status.st_size) != expected_size)
    return std::nullopt;
  // No link at the last component, and no wait on a pipe swapped in since the check above.
  fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat opened{};
  // Checks the file actually opened, since the path may name another one by now.
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(expected_size));
  std::array<char, 65536> buffer{};
  while (bytes.size() <= kMaxIndexableFileBytes) {
    // Asks for up to one byte beyond the limit, so a file that has grown shows itself: after 16
    // full reads of 65,536 bytes, want is 1, and getting that byte ends the loop with a size
    // refused below.
    auto const want = std::min<std::size_t>(buffer.size(), kMaxIndexableFileBytes + 1 - bytes.size());
    auto const got = ::read(file.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > kMaxIndexableFileBytes) return std::nullopt;
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace quillop::search::file_indexer
