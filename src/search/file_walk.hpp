#pragma once

// Which files of a workspace the file index and the direct scan look at, and how their text
// is taken in: ordinary text files of at most 1 MiB that are not hidden, not inside a
// dependency, build or tool folder, not of a known binary type, and valid UTF-8. A file that
// changed since it was listed, a symbolic link or a binary file is never read.
//
// Every function blocks on file work, takes no lock and may run on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillop::search::file_indexer {

// A file of exactly this many bytes is taken; one byte more is not.
inline constexpr std::uint64_t kMaxIndexableFileBytes = 1'048'576;

// One takeable file found by a walk.
struct WalkEntry {
  // The path with the workspace root taken off, components joined with "/", invalid UTF-8
  // replaced; the whole path when the root cannot be taken off.
  std::string relative_path;
  std::filesystem::path absolute_path;
  std::uint64_t mtime_ms = 0;
  std::uint64_t size = 0;
};

// Relative path to entry; unordered.
using WalkResult = std::unordered_map<std::string, WalkEntry>;

// True when a folder of this last-component name is not entered: "node_modules", "target",
// "dist", "build", "venv", "__pycache__" and every name that begins with "." (compared
// exactly, case-sensitive). The empty name is entered.
bool should_skip_dir(std::string_view name);

// True when the lower-cased extension `extension` names a binary type (images, audio and
// video, archives, office documents, fonts, executables and libraries, databases, compiled
// objects).
bool is_binary_extension(std::string_view extension);

// The lower-cased extension of the last component of `path`: the part after its last "."
// when that "." is not the first character ("archive.tar.gz" gives "gz"; "Makefile" and
// ".env" have none). None, too, when the part is not valid UTF-8.
std::optional<std::string> file_extension(std::filesystem::path const& path);

// Milliseconds since the Unix epoch of a modification time given as seconds and
// nanoseconds; 0 for a time before the epoch.
std::uint64_t mtime_ms_from(std::int64_t seconds, std::int64_t nanoseconds);

// `path` relative to `root` as text (see `WalkEntry::relative_path`).
std::string relative_path_text(std::filesystem::path const& root, std::filesystem::path const& path);

// Adds every takeable file below `dir` to `files`, relative paths taken against `root`;
// called with `dir` equal to `root`. Links are never followed; a folder that cannot be
// listed contributes nothing. Never fails.
void walk_dir(std::filesystem::path const& root, std::filesystem::path const& dir, WalkResult& files);

// The text of the file at `path` when it is still the regular file the walk saw (the same
// modification time and size), reached without a link at its last component, at most
// `kMaxIndexableFileBytes` long and valid UTF-8 (a leading byte-order mark stays in the
// text). Nothing otherwise, also on any read error.
std::optional<std::string> read_indexable_file(std::filesystem::path const& path, std::uint64_t expected_mtime_ms,
                                               std::uint64_t expected_size);

}  // namespace quillop::search::file_indexer
