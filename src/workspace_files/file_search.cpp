/*
 * Finds files and folders whose names match a query by walking the workspace depth first, scoring
 * each name and keeping the best results. The walk shares one matcher, one hit list and one count
 * of examined entries across all levels, so the limit on entries holds for the whole search and
 * not per folder. Sorting happens only after the walk has ended.
 */
#include "workspace_files/file_search.hpp"

#include "fs/folder_listing.hpp"
#include "text/utf8.hpp"
#include "workspace_files/fuzzy_match.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <string>

namespace quillop::workspace_files {

boost::json::value to_json(FileSearchResult const& result) {
  boost::json::object object;
  object["path"] = result.path;
  object["name"] = result.name;
  object["type"] = result.type == FileSearchType::dir ? "dir" : "file";
  return object;
}

namespace search {

namespace {

struct Walk {
  FuzzyMatcher& matcher;
  std::vector<ScoredResult>& hits;
  std::size_t& examined;

  // `relative` is the folder's path below the root in lossy UTF-8, "" for the root.
  void folder(int parent, char const* name, std::string const& relative, std::uint32_t level) {
    if (level > kDeepestLevelRead || examined >= kEntriesExamined) return;
    auto listing = quillop::fs::FolderListing::open(parent, name);
    if (!listing) return;
    std::string raw;
    while (auto entry = listing->next()) {
      if (examined >= kEntriesExamined) return;
      // Counted before the filters, so hidden and skipped entries use up the limit too.
      ++examined;
      // Hidden entries and dependency folders are never looked inside: they are most of a
      // large workspace and never what the user means.
      if (entry->name.front() == '.' || entry->name == "node_modules") continue;
      // The system calls need a NUL-terminated name in its original bytes; the lossy text below is
      // only for matching and display, and may no longer name the file.
      raw.assign(entry->name);
      struct stat status {};
      if (::fstatat(listing->fd(), raw.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Links are neither reported nor followed, so a link cannot lead the walk into a loop.
      if (S_ISLNK(status.st_mode)) continue;
      bool const is_folder = S_ISDIR(status.st_mode);
      std::string lossy = text::decode_utf8_lossy(raw);
      auto score = matcher.score(lossy);
      std::string path;
      // A folder that does not match still needs its path, as the prefix for its children. This
      // must come before `lossy` is moved into the hit.
      if (score || is_folder) path = relative.empty() ? lossy : relative + "/" + lossy;
      if (score) {
        hits.push_back({.score = *score,
                        .result = {.path = path,
                                   .name = std::move(lossy),
                                   .type = is_folder ? FileSearchType::dir : FileSearchType::file}});
      }
      if (is_folder) folder(listing->fd(), raw.c_str(), path, level + 1);
    }
  }
};

std::string relative_text(std::filesystem::path const& root, std::filesystem::path const& folder) {
  auto relative = folder.lexically_relative(root);
  // An empty prefix keeps entries directly below the root from starting with "./" or "/".
  if (relative.empty() || relative == ".") return {};
  std::string text = text::decode_utf8_lossy(relative.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

void walk(std::filesystem::path const& root, std::filesystem::path const& folder, std::uint32_t level,
          FuzzyMatcher& matcher, std::vector<ScoredResult>& hits, std::size_t& examined) {
  Walk{matcher, hits, examined}.folder(AT_FDCWD, folder.c_str(), relative_text(root, folder), level);
}

std::vector<FileSearchResult> walk_and_match(std::filesystem::path const& root, std::string_view query) {
  FuzzyMatcher matcher(query);
  std::vector<ScoredResult> hits;
  std::size_t examined = 0;
  walk(root, root, 0, matcher, hits, examined);

  // Higher scores come first, then shorter paths: at equal scores "src/a.cpp" goes before
  // "src/old/a.cpp". Full ties keep the order of the walk, because the sort is stable.
  std::stable_sort(hits.begin(), hits.end(), [](ScoredResult const& a, ScoredResult const& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.result.path.size() < b.result.path.size();
  });
  std::vector<FileSearchResult> best;
  best.reserve(std::min(hits.size(), kResultsKept));
  for (std::size_t i = 0; i < hits.size() && i < kResultsKept; ++i) best.push_back(std::move(hits[i].result));
  return best;
}

}  // namespace search

}  // namespace quillop::workspace_files
