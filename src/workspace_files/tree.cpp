/*
 * Reads folders through descriptors and builds a tree of nodes from them, then turns that tree
 * into JSON. `walk_at` does the reading: it lists one folder, sorts what it keeps, adds the
 * children and calls itself for the subfolders. The public entry points differ only in where they
 * start and which limits they put in the context. That one `TreeWalkContext` goes by reference
 * through the whole recursion, so its counters and its `truncated` flag hold for the entire walk,
 * not for one folder.
 */
#include "workspace_files/tree.hpp"

#include "fs/folder_listing.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace quillop::workspace_files::tree {

namespace {

// Static storage matters here: `default_ignores` hands out a span over this array, and each
// context keeps that span for its whole walk.
constexpr std::array<std::string_view, 7> kDefaultIgnores = {
    ".git", ".hg", ".svn", "CVS", ".DS_Store", "Thumbs.db", "desktop.ini"};

// One listed entry waiting to be sorted. Most names are valid lower-case-free UTF-8, so the
// lossy name and the sort key are kept only where they differ from the system's spelling.
struct Listed {
  std::string raw_name;  // as the system spells it, to open the folder later
  std::string lossy;     // what the interface sees, when it differs from `raw_name`
  std::string lowered;   // the sort key, when it differs from `name()`
  // Empty can stand for "same as the raw name" because a directory entry's name is never empty.
  std::string const& name() const { return lossy.empty() ? raw_name : lossy; }
  std::string const& sort_key() const { return lowered.empty() ? name() : lowered; }
};

bool is_ascii(std::string_view text) {
  // The cast is needed where plain char is signed: a byte such as 0xC3 would otherwise be negative
  // and pass as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_ascii_capital(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The lower-cased name, or "" when it equals the name. Full lower-casing only where it can
// differ from the ASCII one: it costs a case map per name.
std::string lowered_unless_same(std::string const& name) {
  // "README" gives "readme", while "notes" gives "" and needs no second string.
  if (is_ascii(name)) return has_ascii_capital(name) ? text::to_ascii_lower(name) : std::string();
  std::string lowered = text::to_lower(name);
  return lowered == name ? std::string() : lowered;
}

bool is_ignored(std::string_view name, TreeWalkContext const& context) {
  return std::find(context.ignores.begin(), context.ignores.end(), name) != context.ignores.end();
}

// The listing positions of `entries` in sorted order: byte-wise on the lower-cased UTF-8
// (std::string compares bytes as unsigned), a proper prefix first; equal keys keep the
// listing order. Positions, not entries, move while sorting.
std::vector<std::uint32_t> sorted_order(std::vector<Listed> const& entries) {
  // For the keys "b", "a", "b" the result is 1, 0, 2: position 1 comes first, and the two equal
  // keys stay in the order they were listed.
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return entries[a].sort_key() < entries[b].sort_key();
  });
  return order;
}

std::string child_path(std::string_view relative, std::string_view name) {
  // Without this case the root's children would get a leading slash. "src" and "a.cpp" give
  // "src/a.cpp", and under the root just "a.cpp".
  if (relative.empty()) return std::string(name);
  std::string path;
  path.reserve(relative.size() + 1 + name.size());
  path.append(relative).append("/").append(name);
  return path;
}

DirectoryTreeNode folder_node(std::string_view relative) {
  DirectoryTreeNode node;
  node.type = NodeKind::dir;
  // Loaded is the starting assumption; `walk_at` takes it back only at the depth limit, so a
  // folder that cannot be opened also reports true.
  node.loaded = true;
  if (relative.empty()) {
    // Built whole rather than assigned: g++ 12 at -O3 sees an impossible length in the
    // assignment of a literal to the fresh node's string and fails the build.
    node.id = std::string("root");
    node.name = std::string(1, '.');
    return node;
  }
  node.id = std::string(relative);
  node.path = std::string(relative);
  auto const slash = relative.rfind('/');
  // "a/b" gives "b". For "a/" nothing follows the slash, so the whole text "a/" serves as the name
  // instead of an empty one.
  std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  node.name = std::string(last.empty() ? relative : last);
  return node;
}

DirectoryTreeNode walk_at(int parent, char const* name, std::string_view relative, std::uint32_t depth,
                          TreeWalkContext& context) {
  DirectoryTreeNode node = folder_node(relative);
  // Reached only when a caller starts at or beyond the limit, since the recursion below stops one
  // level earlier.
  if (depth >= context.depth_limit) {
    node.loaded = false;
    return node;
  }
  auto listing = fs::FolderListing::open(parent, name);
  if (!listing) return node;

  std::vector<Listed> folders;
  std::vector<Listed> files;
  while (auto entry = listing->next()) {
    Listed listed{.raw_name = std::string(entry->name), .lossy = {}, .lowered = {}};
    if (!text::is_valid_utf8(listed.raw_name)) listed.lossy = text::decode_utf8_lossy(listed.raw_name);
    // Tested on the displayed name and before any status call, so an ignored entry costs no
    // further system call and never counts towards the limit.
    if (is_ignored(listed.name(), context)) continue;
    struct stat status {};
    // An entry can vanish between being listed and being examined; it is then skipped and the walk
    // goes on.
    if (::fstatat(listing->fd(), listed.raw_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Remembered now because the next call overwrites `status` with that of the link's target.
    bool const link = S_ISLNK(status.st_mode);
    // A link counts as what it points to; a dangling one is left out.
    if (link && ::fstatat(listing->fd(), listed.raw_name.c_str(), &status, 0) != 0) continue;
    bool const folder = S_ISDIR(status.st_mode);
    // A link whose target is, say, a socket passes because of `link` and is listed as a file; the
    // socket itself is dropped.
    if (!folder && !S_ISREG(status.st_mode) && !link) continue;
    listed.lowered = lowered_unless_same(listed.name());
    (folder ? folders : files).push_back(std::move(listed));
  }
  auto const folder_order = sorted_order(folders);
  auto const file_order = sorted_order(files);
  node.children.reserve(folders.size() + files.size());

  auto add_child = [&](Listed const& entry, NodeKind kind) {
    DirectoryTreeNode child;
    child.path = child_path(relative, entry.name());
    child.id = child.path;
    child.name = entry.name();
    child.type = kind;
    // Stays false for a folder that is never walked, whether the depth or the entry limit was the
    // reason.
    child.loaded = false;
    node.children.push_back(std::move(child));
  };
  for (std::uint32_t index : folder_order) {
    // Checked before adding, so a walk that ends exactly at the limit is not truncated. With a
    // limit of 1,000 the 1,000th entry still goes in, and only a 1,001st sets the flag.
    if (context.entries >= context.entry_limit) {
      context.truncated = true;
      break;
    }
    ++context.entries;
    ++context.folders;
    add_child(folders[index], NodeKind::dir);
  }
  // Folders fill the front of `node.children`, so below this count child `i` is
  // `folders[folder_order[i]]`. The recursion relies on that match to get back to the raw name.
  std::size_t const folders_added = node.children.size();
  if (!context.truncated) {
    for (std::uint32_t index : file_order) {
      if (context.entries >= context.entry_limit) {
        context.truncated = true;
        break;
      }
      ++context.entries;
      ++context.files;
      add_child(files[index], NodeKind::file);
    }
  }

  // With a limit of 4, folders at depths 0 to 3 are read, and those found at depth 4 keep `loaded`
  // false.
  if (depth + 1 < context.depth_limit) {
    for (std::size_t i = 0; i < folders_added && !context.truncated; ++i) {
      // The reference, and the view of `child.path` passed down, stay valid because nothing is
      // added to `node.children` from here on.
      DirectoryTreeNode& child = node.children[i];
      // The subfolder is opened by its raw name, as a lossy one may not exist on disk. It is
      // opened relative to this listing's descriptor, so the listing must stay open during the
      // recursion, one per level.
      DirectoryTreeNode walked =
          walk_at(listing->fd(), folders[folder_order[i]].raw_name.c_str(), child.path, depth + 1, context);
      // Only these two fields are taken over; id, name and path were already set when the child
      // was added.
      child.children = std::move(walked.children);
      child.loaded = walked.loaded;
    }
  }
  return node;
}

TreeWalkContext fresh_context(std::uint32_t depth_limit, std::uint64_t entry_limit) {
  return TreeWalkContext{.ignores = default_ignores(), .depth_limit = depth_limit, .entry_limit = entry_limit};
}

}  // namespace

std::span<std::string_view const> default_ignores() { return kDefaultIgnores; }

DirectoryTreeNode walk_dir(std::filesystem::path const& folder, std::string_view relative, std::uint32_t depth,
                           TreeWalkContext& context) {
  // `AT_FDCWD` makes a relative `folder` start at the working directory; an absolute path is
  // unaffected by it.
  return walk_at(AT_FDCWD, folder.c_str(), relative, depth, context);
}

DirectoryTreeResult build_tree(std::filesystem::path const& root) {
  TreeWalkContext context = fresh_context(kTreeDepthLimit, kTreeEntryLimit);
  DirectoryTreeResult result;
  result.tree = walk_dir(root, "", 0, context);
  result.root = text::decode_utf8_lossy(root.native());
  // Read after the walk, since the counters are filled by it. They count the nodes in the tree, so
  // a truncated walk reports fewer than the disk holds.
  result.summary = {.total_files = context.files, .total_dirs = context.folders};
  result.truncated = context.truncated;
  return result;
}

ExpandDirectoryResult expand_dir(std::filesystem::path const& folder, std::string_view relative) {
  TreeWalkContext context = fresh_context(kExpandDepthLimit, kExpandEntryLimit);
  DirectoryTreeNode node = walk_dir(folder, relative, 0, context);
  // A cut walk still hands over the children it gathered; only the flag tells that they are
  // incomplete.
  return {.children = std::move(node.children), .loaded = context.truncated ? false : node.loaded};
}

ExpandDirectoryResult expand_dir(int folder, std::string_view relative) {
  TreeWalkContext context = fresh_context(kExpandDepthLimit, kExpandEntryLimit);
  // Opening "." relative to the descriptor lists that very folder, even if its path has meanwhile
  // come to lead elsewhere.
  DirectoryTreeNode node = walk_at(folder, ".", relative, 0, context);
  return {.children = std::move(node.children), .loaded = context.truncated ? false : node.loaded};
}

boost::json::value to_json(DirectoryTreeNode const& node) {
  boost::json::object object;
  // Four keys are common to both kinds; "children" and "loaded" make six for a folder.
  object.reserve(node.type == NodeKind::dir ? 6 : 4);
  object["id"] = node.id;
  object["name"] = node.name;
  object["path"] = node.path;
  object["type"] = node.type == NodeKind::dir ? "dir" : "file";
  if (node.type == NodeKind::dir) {
    boost::json::array children;
    children.reserve(node.children.size());
    for (auto const& child : node.children) children.push_back(to_json(child));
    object["children"] = std::move(children);
    object["loaded"] = node.loaded;
  }
  return object;
}

boost::json::value to_json(DirectoryTreeSummary const& summary) {
  boost::json::object object;
  object["totalFiles"] = summary.total_files;
  object["totalDirs"] = summary.total_dirs;
  return object;
}

boost::json::value to_json(DirectoryTreeResult const& result) {
  boost::json::object object;
  object["root"] = result.root;
  object["summary"] = to_json(result.summary);
  object["tree"] = to_json(result.tree);
  object["truncated"] = result.truncated;
  return object;
}

boost::json::value to_json(ExpandDirectoryResult const& result) {
  boost::json::object object;
  boost::json::array children;
  children.reserve(result.children.size());
  for (auto const& child : result.children) children.push_back(to_json(child));
  object["children"] = std::move(children);
  object["loaded"] = result.loaded;
  return object;
}

}  // namespace quillop::workspace_files::tree
