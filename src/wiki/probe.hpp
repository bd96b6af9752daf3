#pragma once

// What a workspace looks like to the wiki: a fingerprint of every source file (path, size,
// modification time, SHA-256 up to 2 MiB), taken before a generation to choose between a
// full and an incremental run and again after a commit to store in the manifest. The walk
// honours a subset of the gitignore rules and a fixed list of folders that never hold source,
// follows no link and stops at 10,000 files. Two small probes serve the automatic update:
// whether the workspace is a book project, and whether the last update is recent.
//
// Plain functions: they read the file system on the calling thread and never fail; anything
// unreadable is left out of the answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/clock.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::wiki::probe {

inline constexpr std::size_t kMaxFingerprints = 10'000;
inline constexpr std::uint64_t kMaxHashedBytes = 2'097'152;

struct FileFingerprint {
  std::string path;                 // relative, "/"-separated, lossy UTF-8
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;        // 0 when unknown or before 1970
  std::optional<std::string> hash;  // 64 lower-case hex digits; none above 2 MiB or unreadable

  friend bool operator==(FileFingerprint const&, FileFingerprint const&) = default;
};
// "path", "size", "mtimeMs", "hash" (always written, null when none; may be missing on read).
json::Record<FileFingerprint> const& json_record(std::type_identity<FileFingerprint>);

struct FingerprintDiff {
  std::vector<std::string> changed;  // sorted by bytes, each once
  double ratio = 0;                  // changed ÷ max(1, stored entries)
  bool structural = false;           // a project-defining root file changed
};

// The workspace's fingerprints in walk order, at most `kMaxFingerprints`.
std::vector<FileFingerprint> scan_fingerprints(std::filesystem::path const& workspace);

FingerprintDiff diff_fingerprints(std::vector<FileFingerprint> const& stored,
                                  std::vector<FileFingerprint> const& fresh);

// A "book.json" in the workspace or in the first 64 folders of each of the next two levels.
bool workspace_is_novel(std::filesystem::path const& workspace);

// True when `timestamp` (RFC 3339, any offset) lies less than 30 minutes before `clock`'s
// now, or after it; false when absent or unparsable.
bool within_auto_cooldown(std::optional<std::string> const& timestamp, runtime::Clock const& clock);

// The hex SHA-256 of the whole file, or none when it cannot be read.
std::optional<std::string> content_hash(std::filesystem::path const& path);

}  // namespace quillop::wiki::probe

namespace quillop::wiki::gitignore {

struct Rule {
  std::regex regex;  // ECMAScript, matched against a path relative to the rule's folder
  bool negated = false;
  bool dir_only = false;
};

struct Matcher {
  std::string base;  // the ignore file's folder relative to the root; empty for the root
  std::vector<Rule> rules;
};

// The rules of one ignore file's text, in file order.
std::vector<Rule> parse_rules(std::string_view text);
// The root's ".gitignore", then ".git/info/exclude".
std::vector<Matcher> root_matchers(std::filesystem::path const& workspace);
// `parent` with the relative folder's ".gitignore" appended when it has rules.
std::vector<Matcher> extend_matchers(std::filesystem::path const& root, std::string const& relative_folder,
                                     std::vector<Matcher> const& parent);
bool is_ignored(std::vector<Matcher> const& matchers, std::string_view relative_path, bool is_folder);
std::string glob_to_body(std::string_view pattern);
// The whole file as text, or none on any error, text that is not UTF-8 included.
std::optional<std::string> read_text_safe(std::filesystem::path const& path);

}  // namespace quillop::wiki::gitignore
