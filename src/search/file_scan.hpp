#pragma once

// The answer of a workspace file search, the matching lines of one file's text, and the
// direct scan that answers a search from the files themselves while the workspace's index is
// busy or cold. Highlights are half-open [start, end] ranges in UTF-16 code units of the line
// content, sorted by start and never merged.
//
// This `FileSearchResult` is the full-text search's record; the fuzzy file-name search of
// the workspace files area has a record of the same short name in its own namespace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace quillop::search {

// Lines longer than this many bytes are cut (at a character boundary) and get "...".
inline constexpr std::size_t kMaxLineContentBytes = 200;
// The direct scan reads at most this many files.
inline constexpr std::size_t kDirectScanMaxFiles = 2000;

struct FileMatchLine {
  std::uint64_t line_number = 0;  // from 1
  std::string line_content;
  std::vector<std::vector<std::uint64_t>> highlights;  // each [start, end]
  friend bool operator==(FileMatchLine const&, FileMatchLine const&) = default;
};

struct FileSearchHit {
  std::string path;  // relative to the workspace root
  std::string name;
  std::uint64_t match_count = 0;  // lines, or 1 for a match by name only
  std::vector<FileMatchLine> matches;
};

struct FileSearchResult {
  std::vector<FileSearchHit> hits;
  std::uint64_t total_files = 0;
  std::uint64_t total_matches = 0;
  double query_time_ms = 0;
};

json::Record<FileMatchLine> const& json_record(std::type_identity<FileMatchLine>);
json::Record<FileSearchHit> const& json_record(std::type_identity<FileSearchHit>);
json::Record<FileSearchResult> const& json_record(std::type_identity<FileSearchResult>);

namespace file_indexer {

// The lines of `content` that contain any white-space-separated term of `lowered_query` (a
// case-insensitive substring test), in file order, with every occurrence of every term
// highlighted; at most `max_matches_per_file` lines (the first match counts even when the
// cap is 0).
std::vector<FileMatchLine> find_matching_lines(std::string_view content, std::string_view lowered_query,
                                               std::size_t max_matches_per_file);
// The same with the lower-cased terms given, each found where it stands (literal_match.hpp):
// a phrase that runs across line ends makes each line it touches a match, with its share of
// it highlighted, and a lone term written apart from its term (`fetch()`) that the file spells
// nowhere makes a match of each line that holds the term.
std::vector<FileMatchLine> find_matching_lines(std::string_view content, std::vector<std::string> const& terms,
                                               std::size_t max_matches_per_file);

// What a file search looks for in the text it reads: `terms`, the query's literal texts (a
// quoted phrase whole, words without their signs or field names: query_literals), any of
// which makes a line match. A file name matches a query without syntax when it contains
// `name_text`, the lower-cased query itself, blanks included; a query with syntax joins its
// words and phrases by its own operators, so a name matches it when any of its terms stands
// in the name (literal_match.hpp), in whatever order, as the index finds the file by its name.
// Quotes are query syntax, so a quoted phrase is looked for as the text between them.
struct FileMatchQuery {
  std::vector<std::string> terms;
  std::string name_text;
  // Whether the query has syntax: its name is then matched by its terms.
  bool name_by_terms = false;
  // The paths and extensions it asks for exactly (`path:src/main.rs`, `ext:rs`).
  std::vector<std::string> paths;
  std::vector<std::string> extensions;
};
FileMatchQuery file_match_query(std::string_view query);
// Whether the file name `name` matches the query (see FileMatchQuery). A query that asks for
// no text (excluded items or an empty phrase only) matches no name, as the index asks for no
// document.
bool name_matches(FileMatchQuery const& query, std::string_view name);
// Whether the file's path (relative to the workspace) or extension is one the query asks for
// exactly, as the index finds the file by it: such a file holds no text of the query.
bool exact_field_matches(FileMatchQuery const& query, std::string_view path, std::string_view extension);

// Searches the files of `workspace` directly: depth first, folders in byte order of their
// names, at most `kDirectScanMaxFiles` files read and `limit` hits; a file matches by its
// lines, by its name (name_matches) or by its path or extension (exact_field_matches). Logs one INFO line.
// `started` is when the caller's search began (for the answer's time). Never fails.
FileSearchResult direct_search_workspace_files(std::string_view query, std::string_view workspace, std::size_t limit,
                                               std::size_t max_matches_per_file,
                                               std::chrono::steady_clock::time_point started);

// One folder level of the direct scan, recursively: appends to `hits` and the two counters.
// Returns true when it stopped early (the hit limit or the file ceiling reached).
bool direct_walk_search(std::filesystem::path const& root, std::filesystem::path const& dir,
                        FileMatchQuery const& query, std::size_t limit, std::size_t max_matches_per_file,
                        std::vector<FileSearchHit>& hits, std::uint64_t& total_matches, std::size_t& files_scanned);

}  // namespace file_indexer

}  // namespace quillop::search
