#pragma once

// The workspace as the interface's folder panel shows it: a bounded walk that lists folders
// before files, each group sorted by lower-cased name, leaves out version-control and desktop
// litter, and stops at a depth limit and at an entry limit. Folders the walk did not read
// come back with `loaded` false, so the interface expands them on demand.
//
// All entries of a folder are added before any of its subfolders is walked, so the entry
// limit favours the upper levels; subfolders are then walked depth-first in sorted order.
// Links to folders are walked like folders (only the limits cut a link cycle); links to
// anything else are files; dangling links, named pipes, sockets and devices are left out.
//
// The walks never fail: an unreadable folder has no children. They only read, hold no lock
// and keep no state, so any number may run at once; they block, so callers run them on the
// blocking pool.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::workspace_files::tree {

enum class NodeKind { file, dir };

// One entry. Relative paths use "/" between names; names are lossy UTF-8.
struct DirectoryTreeNode {
  std::string id;    // the relative path; "root" for the root node
  std::string name;  // the entry's own name; "." for the root node
  std::string path;  // the relative path; "" for the root node
  NodeKind type = NodeKind::file;
  // Folders only: the entries read, and whether the folder was read at all.
  std::vector<DirectoryTreeNode> children;
  bool loaded = false;
};

struct DirectoryTreeSummary {
  std::uint64_t total_files = 0;
  std::uint64_t total_dirs = 0;
};

struct DirectoryTreeResult {
  std::string root;
  DirectoryTreeSummary summary;
  DirectoryTreeNode tree;
  bool truncated = false;
};

struct ExpandDirectoryResult {
  std::vector<DirectoryTreeNode> children;
  bool loaded = true;
};

// The limits and counters one walk shares across all its folders.
struct TreeWalkContext {
  std::span<std::string_view const> ignores;
  std::uint32_t depth_limit = 0;
  std::uint64_t entry_limit = 0;
  std::uint64_t entries = 0;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  bool truncated = false;
};

inline constexpr std::uint32_t kTreeDepthLimit = 4;
inline constexpr std::uint64_t kTreeEntryLimit = 10'000;
inline constexpr std::uint32_t kExpandDepthLimit = 3;
inline constexpr std::uint64_t kExpandEntryLimit = 1'000;

// ".git", ".hg", ".svn", "CVS", ".DS_Store", "Thumbs.db", "desktop.ini": left out at every
// level, compared exactly (a folder named "cvs" is listed).
std::span<std::string_view const> default_ignores();

// The whole-tree answer for the canonical workspace `root`: depth limit 4 (folders four
// levels down come back unloaded), entry limit 10,000.
DirectoryTreeResult build_tree(std::filesystem::path const& root);

// The answer for the already resolved folder `folder`, whose relative path as the interface
// sent it is `relative` (its children's paths start with it, unchanged): depth limit 3, entry
// limit 1,000; `loaded` is false when the entry limit cut the walk. A missing folder, or a
// file, answers no children and `loaded` true.
ExpandDirectoryResult expand_dir(std::filesystem::path const& folder, std::string_view relative);
// The same for a folder already held open (a descriptor, `O_PATH` is enough).
ExpandDirectoryResult expand_dir(int folder, std::string_view relative);

// The walk both use: the node of `folder` at `depth` (relative path `relative`, empty for the
// root) with its children as far as `context`'s limits allow.
DirectoryTreeNode walk_dir(std::filesystem::path const& folder, std::string_view relative,
                           std::uint32_t depth, TreeWalkContext& context);

// The JSON forms, keys in the order the interface reads them: a node as {"id","name","path",
// "type"} plus "children" and "loaded" for folders; {"totalFiles","totalDirs"};
// {"root","summary","tree","truncated"}; {"children","loaded"}.
boost::json::value to_json(DirectoryTreeNode const& node);
boost::json::value to_json(DirectoryTreeSummary const& summary);
boost::json::value to_json(DirectoryTreeResult const& result);
boost::json::value to_json(ExpandDirectoryResult const& result);

}  // namespace quillop::workspace_files::tree
