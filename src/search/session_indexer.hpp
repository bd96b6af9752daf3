#pragma once

// The documents of a chat session and the operations that keep them in the session index:
// the full pass over `sessions.json`, the full and incremental reindex of one session, its
// deletion, and the session search with its snippets and highlights.
//
// A visible session is one title document plus its message documents: each holds a run of
// consecutive transcript lines with text (up to `kMessageDocumentBytes` of it, or one longer
// line), the lines' ids, roles, timestamps and texts as lists in transcript order. A phrase
// never runs from one line into the next. Every document carries the session's title and
// metadata. A hit on a message document shows the first of its lines that holds the query's
// first text (then any of its texts, then the first line). Per session, an offset file in
// `offsets` inside the index folder remembers how many bytes of its transcript are indexed,
// so that a reindex reads only what was appended since.
//
// The functions on `SessionIndexState` are the bodies; the ones on `SessionIndex` run them
// under the recovery rule (a damaged index is rebuilt and the body run again). All of them
// block (files and index) and belong on a blocking thread. No function throws.
//
// Ids come from `sessions.json`, written by the sidecars. An id that could name a file outside
// the sessions folder (empty, "/", "\", "..", a control character) is indexed with its title
// document only: it is never joined into a transcript or offset path.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/session_index.hpp"
#include "search/store.hpp"

namespace quillop::search {

// A highlight: a half-open range [first, second) in UTF-16 code units of its string.
using Highlight = std::pair<std::uint32_t, std::uint32_t>;

struct SessionSearchHit {
  std::string session_id;
  std::string title;
  std::string agent_dir;
  float score = 0;
  std::string match_type;  // "title" or "content"
  std::optional<std::string> snippet;
  std::vector<Highlight> snippet_highlights;
  std::vector<Highlight> title_highlights;
  std::optional<std::string> matched_role;
  std::string last_active_at;
  std::string source;
  std::uint32_t turn_count = 0;
};

struct SessionSearchResult {
  std::vector<SessionSearchHit> hits;
  std::uint64_t total_count = 0;
  double query_time_ms = 0;
};

// The answers as JSON objects, keys in the order the interface expects (serialize them with
// the keys as held). Every key is present; absent optional values are null.
boost::json::object to_json(SessionSearchHit const& hit);
boost::json::object to_json(SessionSearchResult const& result);

namespace session_indexer {

inline constexpr std::string_view kOffsetsDir = "offsets";
inline constexpr std::string_view kFullTitleDefault = "New Chat";
inline constexpr std::string_view kIncrementalTitleDefault = "(无标题)";
// The text a message document takes in: one document per line would make the index several
// times the transcripts' size, since the engine keeps an entry per distinct word per document.
inline constexpr std::size_t kMessageDocumentBytes = 8 * 1024;

// The searchable text of a transcript line: its "content" text without a leading system
// reminder, or the joined "text" of its text blocks (a content array, or a text holding one);
// empty for anything else.
std::string extract_text_content(boost::json::value const& line);

// Queues the documents of one `sessions.json` row into `batch`: for a hidden row only the
// deletion of everything the index holds for it; for a visible row its title document and
// one message document per transcript line with text. "Missing session id" when the row has
// no text "id". Never commits.
std::expected<void, std::string> index_single_session(store::Batch& batch, boost::json::value const& row,
                                                      std::filesystem::path const& sessions_dir);

// The full pass: indexes every visible row of `sessions.json` in `data_dir` that has no title
// document yet, removes hidden ones (with their offset files), commits once per 8 MiB of
// transcripts (so its memory stays bounded), compacts the index after a pass into an empty
// one and hands freed memory back to the system; answers the
// number of sessions newly indexed. Errors: "Failed to read sessions.json: ", "Failed to
// parse sessions.json: ", "Failed to commit session index: " with the cause. This is the
// engine's `SessionIndex::Refill`.
std::expected<std::uint64_t, std::string> index_all_sessions(SessionIndexState& state,
                                                             std::filesystem::path const& data_dir);

// The offset file of `session_id` in `index_dir`: reading answers 0 when it is missing,
// unreadable or not a number; writing and dropping ignore failures. An unsafe id has none.
std::uint64_t read_session_offset(std::filesystem::path const& index_dir, std::string_view session_id);
void write_session_offset(std::filesystem::path const& index_dir, std::string_view session_id, std::uint64_t offset);
void drop_session_offset(std::filesystem::path const& index_dir, std::string_view session_id);

// Replaces all documents of `session_id` from its row (read from `sessions.json` beside
// `sessions_dir`) and its transcript; answers whether documents were added (false when the
// row is gone or hidden: the session is only deleted). Leaves the offset file alone. When
// given, `covered` receives how many bytes of the transcript the documents' lines cover (a
// last line still being written left out), none when the transcript could not be read.
std::expected<bool, std::string> full_reindex_session(SessionIndexState& state, std::string_view session_id,
                                                      std::filesystem::path const& sessions_dir,
                                                      std::optional<std::uint64_t>* covered = nullptr);

// Removes every document of `session_id` and its offset file.
std::expected<void, std::string> delete_session(SessionIndexState& state, std::string_view session_id);

// Brings `session_id` up to date: the full path (no offset yet, or the file shrank), the
// metadata refresh (no new bytes), or the append path (only the complete lines after the
// offset, with fallbacks to a full reindex on a title change, a cut character or a line that is
// not JSON).
std::expected<void, std::string> reindex_session(SessionIndexState& state, std::string_view session_id,
                                                 std::filesystem::path const& sessions_dir);

// The search body over `state`; visibility is checked against `sessions.json` in `data_dir`,
// one version of it for all candidates, taken from `rows` (which parses a new version only).
// Errors: "Query parse error: ...", "Search error: ...", "Doc retrieval error: ...".
std::expected<SessionSearchResult, std::string> search(SessionIndexState& state, SessionRows& rows,
                                                       std::filesystem::path const& data_dir, std::string_view query,
                                                       std::size_t limit);
// The same with the file read afresh.
std::expected<SessionSearchResult, std::string> search(SessionIndexState& state, std::filesystem::path const& data_dir,
                                                       std::string_view query, std::size_t limit);

// The ranges of every occurrence of each blank-separated piece of `lowered_query` in `text`
// (compared lower-cased), sorted by start (stable), in UTF-16 units of `text`.
std::vector<Highlight> find_highlights_in_str(std::string_view text, std::string_view lowered_query);

// The snippet of a content hit: up to 40 bytes around the first occurrence of the first piece
// of `lowered_query`, pulled in to whole words when lower-casing keeps the byte positions,
// with "..." where text was cut; none when the piece does not occur.
std::optional<std::string> make_session_snippet(std::string_view content, std::string_view lowered_query);

// What the search itself uses: the query's literal texts (query_literals: a quoted phrase
// whole and without its quotes, words without signs or field names, excluded items left
// out) as the pieces, and the first of them as the snippet's word. For a query without
// syntax these are its blank-separated pieces, as above. A piece of one term written with more
// than the term (`fetch()`) stands where its term does in a text that spells it nowhere, as the
// index found the text by the term (literal_match.hpp).
std::vector<Highlight> find_highlights(std::string_view text, std::vector<std::string> const& lowered_pieces);
std::optional<std::string> make_session_snippet_around(std::string_view content, std::string_view lowered_word);

// The operations under the recovery rule, with the labels "session reindex", "session
// delete" and "session search".
std::expected<void, std::string> reindex_session(SessionIndex& index, std::string_view session_id,
                                                 std::filesystem::path const& sessions_dir);
std::expected<void, std::string> delete_session(SessionIndex& index, std::string_view session_id);
std::expected<SessionSearchResult, std::string> search(SessionIndex& index, std::string_view query,
                                                       std::size_t limit);

}  // namespace session_indexer
}  // namespace quillop::search
