#pragma once

// Workspace entries whose names fuzzily match what the user typed, for file references in
// the chat input: a bounded walk scores every entry name with a `FuzzyMatcher` and answers
// the best twenty.
//
// The walk reads the root and folders up to 8 levels below it (entries down to nine levels
// are scored) and examines at most 50,000 entries in all, counted in listing order; names
// that begin with "." and "node_modules" count as examined but are neither scored nor
// entered, and symbolic links are neither scored nor followed. Unreadable folders and
// entries are left out silently. The search only reads, holds no lock and keeps no state;
// it blocks, so callers run it on the blocking pool.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::workspace_files {

class FuzzyMatcher;

enum class FileSearchType { file, dir };

// One match: its path relative to the root ("/" between names), its own name (both lossy
// UTF-8) and whether it is a folder.
struct FileSearchResult {
  std::string path;
  std::string name;
  FileSearchType type = FileSearchType::file;
  friend bool operator==(FileSearchResult const&, FileSearchResult const&) = default;
};

// {"path","name","type"}, "type" being "file" or "dir".
boost::json::value to_json(FileSearchResult const& result);

namespace search {

inline constexpr std::uint32_t kDeepestLevelRead = 8;
inline constexpr std::size_t kEntriesExamined = 50'000;
inline constexpr std::size_t kResultsKept = 20;

// A match and its score, as the walk collects them.
struct ScoredResult {
  std::int64_t score = 0;
  FileSearchResult result;
};

// The best matches of `query` (used as sent) below the canonical `root`: higher score first,
// equal scores by shorter path (in bytes), then in the order the walk found them; at most 20.
std::vector<FileSearchResult> walk_and_match(std::filesystem::path const& root, std::string_view query);

// Reads `folder` (at `level` below `root`; `folder` lies under `root`) into `hits`, walking
// its folders depth-first as they are listed. `examined` is the count shared by the whole
// search; the walk stops once it reaches 50,000.
void walk(std::filesystem::path const& root, std::filesystem::path const& folder, std::uint32_t level,
          FuzzyMatcher& matcher, std::vector<ScoredResult>& hits, std::size_t& examined);

}  // namespace search

}  // namespace quillop::workspace_files
