#pragma once

// The pieces of the wiki's reading commands that stand on their own: the document tree walk,
// the answer cut, a document's title and a module's title. All block on file work (the walk
// and the title read) or none at all; none keeps state.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

namespace quillop::wiki::reading {

// What an answer's document or card text is cut to, and the marker the cut leaves.
inline constexpr std::size_t kAnswerLimit = 65536;
inline constexpr std::string_view kCutMarker = "\n\n…（内容超长已截断）";
// The most bytes a module's notes may hold.
inline constexpr std::size_t kNotesLimit = 8192;

// Appends to `list` the entries of `folder` (inside `root`), sorted by raw name bytes; a
// folder's entries nest in its "children". Symbolic links are left out, so the walk always
// ends and never leaves the tree. A folder that cannot be listed, or an entry that cannot
// be read, adds nothing.
void build_doc_tree(std::filesystem::path const& root, std::filesystem::path const& folder, boost::json::array& list);

// `text` itself when it is at most `limit` bytes; else its longest prefix that ends on a
// character boundary within the limit, followed by the cut marker.
std::string truncate_bytes(std::string_view text, std::size_t limit);

// The first line that starts with "# ", without its leading "# " repetitions and trimmed;
// `fallback` when no line starts so.
std::string doc_title(std::string_view text, std::string_view fallback);

// The top-level "title" of the folder's "_module.json" when it is a string; none otherwise.
std::optional<std::string> read_module_title(std::filesystem::path const& module_folder);

}  // namespace quillop::wiki::reading
