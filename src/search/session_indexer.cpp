#include "search/session_indexer.hpp"

#include "base/os_error.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "fs/unique_fd.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "log/perf_trace.hpp"
#include "search/literal_match.hpp"
#include "search/query.hpp"
#include "search/session_rows.hpp"
#include "search/timings.hpp"
#include "session/session_visibility.hpp"
#include "text/case_mapping.hpp"
#include "text/system_reminder.hpp"
#include "text/utf16_offsets.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace quillop::search {

namespace {

namespace fsys = std::filesystem;
namespace field = session_field;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using log::LogLevel;
using log::perf_trace::PerfTrace;
using log::perf_trace::PerfTraceKind;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kSessionsJson = "sessions.json";
constexpr std::size_t kSnippetContextBytes = 40;
constexpr std::size_t kAppendReadReserve = 1'048'576;
// The transcript bytes one commit of the full pass takes in (the last session may go over).
constexpr std::uint64_t kPassBatchBytes = 8 * 1024 * 1024;

value const* member(value const& row, std::string_view key) {
  auto const* object = row.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::string text_or(value const* v, std::string_view fallback) {
  if (v != nullptr && v->is_string()) return std::string(v->get_string());
  return std::string(fallback);
}

std::optional<std::string> text_id(value const& row) {
  auto const* id = member(row, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

// A non-negative integer; 0 for anything else (fractions and negative numbers included).
std::uint64_t message_count_of(value const& row) {
  auto const* stats = member(row, "stats");
  auto const* count = stats ? member(*stats, "messageCount") : nullptr;
  if (count == nullptr) return 0;
  if (count->is_uint64()) return count->get_uint64();
  if (count->is_int64() && count->get_int64() >= 0) return static_cast<std::uint64_t>(count->get_int64());
  return 0;
}

// What every document of a session carries from its row.
struct RowFields {
  std::string id;
  std::string title;
  std::string agent_dir;
  std::string last_active_at;
  std::string source;
  std::uint64_t message_count = 0;
};

RowFields row_fields(std::string id, value const& row, std::string_view title_default) {
  return RowFields{std::move(id),
                   text_or(member(row, "title"), title_default),
                   text_or(member(row, "agentDir"), ""),
                   text_or(member(row, "lastActiveAt"), ""),
                   text_or(member(row, "source"), "desktop"),
                   message_count_of(row)};
}

StoredDocument title_document(RowFields const& row) {
  StoredDocument doc(field::count);
  doc.set_text(field::session_id, row.id);
  doc.set_text(field::message_id, row.id + "_title");
  doc.set_text(field::agent_dir, row.agent_dir);
  doc.set_text(field::role, "title");
  doc.set_text(field::title, row.title);
  doc.set_text(field::content, row.title);
  doc.set_text(field::timestamp, row.last_active_at);
  doc.set_text(field::last_active_at, row.last_active_at);
  doc.set_text(field::source, row.source);
  doc.set_number(field::message_count, row.message_count);
  return doc;
}

// One transcript line with text, as a message document holds it.
struct Message {
  std::string id;
  std::string role;
  std::string timestamp;
  std::string content;
};

// The message of a transcript line, or none when the line has no text.
std::optional<Message> message_of(value const& line) {
  std::string content = session_indexer::extract_text_content(line);
  if (content.empty()) return std::nullopt;
  return Message{text_or(member(line, "id"), ""), text_or(member(line, "role"), ""),
                 text_or(member(line, "timestamp"), ""), std::move(content)};
}

// The document of a run of a session's messages, in transcript order: the session's fields
// once, and each message's id, role, timestamp and text as one item of its field's list.
StoredDocument message_document(RowFields const& row, std::span<Message const> messages) {
  StoredDocument doc(field::count);
  std::vector<std::string> ids, roles, timestamps, contents;
  for (auto const& message : messages) {
    ids.push_back(message.id);
    roles.push_back(message.role);
    timestamps.push_back(message.timestamp);
    contents.push_back(message.content);
  }
  doc.set_text(field::session_id, row.id);
  doc.set_texts(field::message_id, std::move(ids));
  doc.set_text(field::agent_dir, row.agent_dir);
  doc.set_texts(field::role, std::move(roles));
  doc.set_text(field::title, row.title);
  doc.set_texts(field::content, std::move(contents));
  doc.set_texts(field::timestamp, std::move(timestamps));
  doc.set_text(field::last_active_at, row.last_active_at);
  doc.set_text(field::source, row.source);
  doc.set_number(field::message_count, row.message_count);
  return doc;
}

// The messages a message document holds; none when its lists do not line up (damage).
std::optional<std::vector<Message>> messages_in(StoredDocument const& doc) {
  auto const ids = doc.texts(field::message_id);
  auto const roles = doc.texts(field::role);
  auto const timestamps = doc.texts(field::timestamp);
  auto const contents = doc.texts(field::content);
  if (ids.size() != contents.size() || roles.size() != contents.size() || timestamps.size() != contents.size())
    return std::nullopt;
  std::vector<Message> out;
  for (std::size_t k = 0; k < contents.size(); ++k)
    out.push_back(Message{std::string(ids[k]), std::string(roles[k]), std::string(timestamps[k]),
                          std::string(contents[k])});
  return out;
}

// Queues `messages` as message documents, each a run of consecutive messages of up to
// `kMessageDocumentBytes` of text (a longer message alone).
void queue_message_documents(store::Batch& batch, RowFields const& row, std::span<Message const> messages) {
  std::size_t from = 0;
  while (from < messages.size()) {
    std::size_t to = from;
    std::size_t bytes = 0;
    while (to < messages.size() &&
           (to == from || bytes + messages[to].content.size() <= session_indexer::kMessageDocumentBytes))
      bytes += messages[to++].content.size();
    batch.add(message_document(row, messages.subspan(from, to - from)));
    from = to;
  }
}

// The transcript of a session whose id may name a file; none for any other id.
std::optional<fsys::path> transcript_path(fsys::path const& sessions_dir, std::string_view id) {
  if (!session::session_visibility::is_safe_file_base_name(id)) return std::nullopt;
  return sessions_dir / (std::string(id) + ".jsonl");
}

std::optional<fsys::path> offset_path(fsys::path const& index_dir, std::string_view id) {
  if (!session::session_visibility::is_safe_file_base_name(id)) return std::nullopt;
  return index_dir / session_indexer::kOffsetsDir / (std::string(id) + ".offset");
}

// The length of the file at `path`, or none when its metadata cannot be read.
std::optional<std::uint64_t> file_length(std::optional<fsys::path> const& path) {
  if (!path) return std::nullopt;
  std::error_code error;
  auto const size = fsys::file_size(*path, error);
  if (error) return std::nullopt;
  return size;
}

value const* find_row(array const& rows, std::string_view id) {
  for (auto const& row : rows) {
    auto const* row_id = member(row, "id");
    if (row_id != nullptr && row_id->is_string() && row_id->get_string() == id) return &row;
  }
  return nullptr;
}

// Queues a visible session's documents; answers how many bytes of the transcript its lines
// cover (the offset to go on from), none when the transcript is missing or unreadable (the
// title document alone). A line that is not UTF-8 is damaged like one that is not JSON (a
// write cut short by a crash, the next line glued to it): it is passed over, not the session.
std::optional<std::uint64_t> queue_session_documents(store::Batch& batch, RowFields const& row,
                                                     fsys::path const& sessions_dir) {
  batch.add(title_document(row));
  auto const path = transcript_path(sessions_dir, row.id);
  if (!path || !file_length(path)) return std::nullopt;
  auto text = quillop::fs::read_file(*path);
  if (!text) return std::nullopt;
  std::vector<Message> messages;
  std::uint64_t covered = text->size();
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t const start = text->size() - rest.size();
    auto const end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    std::optional<value> parsed;
    if (text::is_valid_utf8(line))
      if (auto read = json::parse(line)) parsed = std::move(*read);
    if (!parsed) {
      // A last line without its line feed that does not parse is still being written: the
      // offset stays before it, so that the next reindex reads it whole rather than its rest
      // as a line of its own (which would not parse either, and the line would be lost).
      if (end == std::string_view::npos) covered = start;
      continue;
    }
    if (auto message = message_of(*parsed)) messages.push_back(std::move(*message));
  }
  queue_message_documents(batch, row, messages);
  return covered;
}

bool is_break_char(char32_t c) { return text::is_white_space(c) || c == U'\u3002' || c == U'\uFF0C'; }


bool is_char_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

void emit_incremental_record(std::string_view session_id, SteadyClock::time_point started, std::uint64_t size,
                             std::string_view reason) {
  PerfTrace record;
  record.trace = PerfTraceKind::storage_io;
  record.phase = "search_reindex_incremental";
  record.status = "ok";
  record.duration_ms = elapsed_ms_since(started);
  record.session_id = std::string(session_id);
  record.size_bytes = size;
  log::perf_trace::emit_perf_trace(std::move(record).detail("reason", reason));
}

std::expected<void, std::string> refresh_title(SessionIndexState& state, RowFields const& row) {
  return state.index().write(
      [&](store::Batch& batch) -> std::expected<void, std::string> {
        batch.delete_documents_with(field::message_id, row.id + "_title");
        batch.add(title_document(row));
        return {};
      },
      "commit failed");
}

// The full reindex of a fallback: the offset goes first, and comes back when the session's
// documents were added again: as far as their lines cover the transcript, else `end`.
std::expected<void, std::string> fall_back_to_full(SessionIndexState& state, std::string_view id,
                                                   fsys::path const& sessions_dir, std::uint64_t end,
                                                   SteadyClock::time_point started, std::uint64_t size,
                                                   std::string_view reason) {
  session_indexer::drop_session_offset(state.dir(), id);
  std::optional<std::uint64_t> covered;
  auto added = session_indexer::full_reindex_session(state, id, sessions_dir, &covered);
  if (!added) return std::unexpected(std::move(added.error()));
  if (*added) session_indexer::write_session_offset(state.dir(), id, covered.value_or(end));
  emit_incremental_record(id, started, size, reason);
  return {};
}

// The stored title of the session's title document; none when there is none or it cannot be read.
std::optional<std::string> indexed_title(SessionIndexState& state, std::string const& id) {
  auto searcher = state.index().searcher("Search error");
  if (!searcher) return std::nullopt;
  auto found = searcher->documents_with(field::message_id, id + "_title", "Search error");
  if (!found || found->empty()) return std::nullopt;
  auto doc = searcher->document(found->front(), "Doc retrieval error");
  if (!doc) return std::nullopt;
  return std::string(doc->text(field::title));
}

std::expected<std::string, std::string> read_range(fsys::path const& path, std::uint64_t from, std::uint64_t to) {
  quillop::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected("open jsonl failed: " + base::os_error_text(errno));
  if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0)
    return std::unexpected("seek jsonl failed: " + base::os_error_text(errno));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kAppendReadReserve)));
  char buffer[64 * 1024];
  while (bytes.size() < to - from) {
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, to - from - bytes.size()));
    ssize_t const got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read jsonl range failed: " + base::os_error_text(errno));
    }
    // The file shrank under us: what is there is what is read; the next run sees the new length.
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The last message document of a session and what it holds, when it has room for more text.
struct OpenTail {
  std::uint32_t id = 0;
  std::vector<Message> messages;
};

// Read from the last commit; called with the writer lock held, so nothing commits meanwhile.
// Anything unreadable answers none: the new lines then get documents of their own.
std::optional<OpenTail> open_tail(SessionIndexState& state, std::string const& id) {
  auto searcher = state.index().searcher("Search error");
  if (!searcher) return std::nullopt;
  auto documents = searcher->documents_with(field::session_id, id, "Search error");
  if (!documents) return std::nullopt;
  std::string const title_id = id + "_title";
  // Documents are numbered in the order they were added: the last one is the session's tail.
  for (auto it = documents->rbegin(); it != documents->rend(); ++it) {
    auto doc = searcher->document(*it, "Doc retrieval error");
    if (!doc) return std::nullopt;
    if (doc->text(field::role) == "title" && doc->text(field::message_id) == title_id) continue;
    auto messages = messages_in(*doc);
    if (!messages) return std::nullopt;
    std::size_t bytes = 0;
    for (auto const& message : *messages) bytes += message.content.size();
    if (bytes >= session_indexer::kMessageDocumentBytes) return std::nullopt;
    return OpenTail{*it, std::move(*messages)};
  }
  return std::nullopt;
}

struct AppendOutcome {
  std::uint64_t position = 0;
  std::uint64_t messages = 0;
  std::string_view blocked_reason = "none";
};

std::expected<void, std::string> append_path(SessionIndexState& state, std::string const& id,
                                             fsys::path const& sessions_dir, std::uint64_t offset,
                                             std::uint64_t length) {
  auto const started = SteadyClock::now();
  auto const path = transcript_path(sessions_dir, id);
  std::uint64_t const end = std::min(length, file_length(path).value_or(length));
  if (offset >= end) return {};
  auto bytes = read_range(*path, offset, end);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!text::is_valid_utf8(*bytes))
    return fall_back_to_full(state, id, sessions_dir, end, started, end - offset,
                             "utf8_boundary_fallback_full_reindex");

  auto rows = read_sessions_json(sessions_dir.parent_path());
  if (!rows) return {};
  auto const* row = find_row(*rows, id);
  if (row == nullptr) return {};
  if (!session::session_visibility::is_history_visible_session(*row, sessions_dir))
    return session_indexer::delete_session(state, id);
  RowFields const fields = row_fields(id, *row, session_indexer::kIncrementalTitleDefault);

  if (auto stored = indexed_title(state, id); stored && *stored != fields.title)
    return fall_back_to_full(state, id, sessions_dir, end, started, end - offset, "title_changed_full_reindex");

  AppendOutcome outcome{offset};
  std::vector<Message> appended;
  auto written = state.index().write(
      [&](store::Batch& batch) -> std::expected<void, std::string> {
        batch.delete_documents_with(field::message_id, id + "_title");
        batch.add(title_document(fields));
        std::string_view rest = *bytes;
        while (!rest.empty()) {
          auto const newline = rest.find('\n');
          if (newline == std::string_view::npos) {
            outcome.blocked_reason = "partial_line";
            break;
          }
          std::string_view const piece = rest.substr(0, newline + 1);
          rest.remove_prefix(newline + 1);
          if (text::is_blank(piece)) {
            outcome.position += piece.size();
            continue;
          }
          auto parsed = json::parse(piece);
          if (!parsed) {
            log::unified_log(LogLevel::warn, "[search] incremental parse failed for session " + id + " at offset " +
                                                 std::to_string(outcome.position) + ": " +
                                                 parsed.error().render(json::Rendering::with_position));
            outcome.blocked_reason = "json_parse_error";
            break;
          }
          if (auto message = message_of(*parsed)) {
            appended.push_back(std::move(*message));
            ++outcome.messages;
          }
          outcome.position += piece.size();
        }
        if (appended.empty()) return {};
        // The new lines join the session's last message document while it has room, so that
        // a session indexed a line at a time ends up in documents as large as a full pass makes.
        if (auto tail = open_tail(state, id)) {
          batch.delete_document(tail->id);
          appended.insert(appended.begin(), std::make_move_iterator(tail->messages.begin()),
                          std::make_move_iterator(tail->messages.end()));
        }
        queue_message_documents(batch, fields, appended);
        return {};
      },
      "commit failed");
  if (!written) return written;
  // Lines are only appended, so a complete line that is not JSON (a write cut short by a
  // crash, the next line glued to it) never becomes one: a walk stopped there would stop
  // there for good, and no later line of the session would be indexed. The full reindex
  // passes over the damaged line as a full pass does.
  if (outcome.blocked_reason == "json_parse_error")
    return fall_back_to_full(state, id, sessions_dir, end, started, end - offset, "json_parse_error_full_reindex");
  if (outcome.position > offset) session_indexer::write_session_offset(state.dir(), id, outcome.position);

  PerfTrace record;
  record.trace = PerfTraceKind::storage_io;
  record.phase = "search_reindex_incremental";
  record.status = outcome.blocked_reason == "none" ? "ok" : "skipped";
  record.duration_ms = elapsed_ms_since(started);
  record.session_id = id;
  record.size_bytes = outcome.position - offset;
  record.count = outcome.messages;
  log::perf_trace::emit_perf_trace(std::move(record).detail("blocked_reason", outcome.blocked_reason));
  return {};
}

boost::json::array highlights_json(std::vector<Highlight> const& ranges) {
  boost::json::array out;
  out.reserve(ranges.size());
  for (auto const& [start, end] : ranges) out.push_back(boost::json::array{start, end});
  return out;
}

// Which of a document's messages a hit shows: the first whose text holds the snippet's word,
// else the first that holds any of the query's texts, else the first; a text that spells a
// literal counts before one that holds only its term (literal_match.hpp). A title document
// holds one. The lists of a sound document line up; a shorter one reads as empty text.
std::size_t shown_message(StoredDocument const& doc, std::vector<std::string> const& lowered_pieces) {
  auto const contents = doc.texts(field::content);
  if (contents.size() <= 1 || lowered_pieces.empty()) return 0;
  std::vector<LiteralMatch> matches;
  for (auto const& piece : lowered_pieces) matches.emplace_back(piece);
  for (bool const term_if_absent : {false, true}) {
    std::optional<std::size_t> holding_any;
    for (std::size_t k = 0; k < contents.size(); ++k) {
      text::LowerCased const lowered(contents[k]);
      auto const holds = [&](LiteralMatch const& match) {
        return !match.ranges(contents[k], lowered, term_if_absent).empty();
      };
      if (holds(matches.front())) return k;
      if (!holding_any && std::ranges::any_of(matches, holds)) holding_any = k;
    }
    if (holding_any) return *holding_any;
  }
  return 0;
}

SessionSearchHit make_hit(StoredDocument const& doc, float score, QueryLiterals const& literals) {
  SessionSearchHit hit;
  hit.session_id = std::string(doc.text(field::session_id));
  hit.title = std::string(doc.text(field::title));
  hit.agent_dir = std::string(doc.text(field::agent_dir));
  hit.score = score;
  std::string_view const word = literals.pieces.empty() ? std::string_view{} : literals.pieces.front();
  auto const shown = shown_message(doc, literals.pieces);
  auto const roles = doc.texts(field::role);
  auto const contents = doc.texts(field::content);
  std::string_view const role = shown < roles.size() ? roles[shown] : std::string_view{};
  hit.match_type = role == "title" ? "title" : "content";
  hit.title_highlights = session_indexer::find_highlights(hit.title, literals.pieces);
  if (hit.match_type == "content") {
    std::string_view const content = shown < contents.size() ? contents[shown] : std::string_view{};
    hit.snippet = session_indexer::make_session_snippet_around(content, word);
    if (hit.snippet) hit.snippet_highlights = session_indexer::find_highlights(*hit.snippet, literals.pieces);
    hit.matched_role = std::string(role);
  }
  hit.last_active_at = std::string(doc.text(field::last_active_at));
  hit.source = std::string(doc.text(field::source));
  hit.turn_count = static_cast<std::uint32_t>(doc.number(field::message_count));
  return hit;
}

}  // namespace

boost::json::object to_json(SessionSearchHit const& hit) {
  object out;
  out["sessionId"] = hit.session_id;
  out["title"] = hit.title;
  out["agentDir"] = hit.agent_dir;
  out["score"] = static_cast<double>(hit.score);
  out["matchType"] = hit.match_type;
  out["snippet"] = hit.snippet ? value(*hit.snippet) : value(nullptr);
  out["snippetHighlights"] = highlights_json(hit.snippet_highlights);
  out["titleHighlights"] = highlights_json(hit.title_highlights);
  out["matchedRole"] = hit.matched_role ? value(*hit.matched_role) : value(nullptr);
  out["lastActiveAt"] = hit.last_active_at;
  out["source"] = hit.source;
  out["turnCount"] = hit.turn_count;
  return out;
}

boost::json::object to_json(SessionSearchResult const& result) {
  object out;
  boost::json::array hits;
  hits.reserve(result.hits.size());
  for (auto const& hit : result.hits) hits.push_back(to_json(hit));
  out["hits"] = std::move(hits);
  out["totalCount"] = result.total_count;
  out["queryTimeMs"] = result.query_time_ms;
  return out;
}

namespace session_indexer {

std::string extract_text_content(boost::json::value const& line) {
  auto const* content = member(line, "content");
  if (content == nullptr) return {};
  array const* blocks = content->if_array();
  std::optional<value> held;
  if (content->is_string()) {
    std::string_view const raw = content->get_string();
    if (auto parsed = json::parse(raw); parsed && parsed->is_array()) {
      held = std::move(*parsed);
      blocks = held->if_array();
    } else {
      return text::strip_leading_system_reminder(raw);
    }
  }
  if (blocks == nullptr) return {};
  std::string joined;
  bool first = true;
  for (auto const& block : *blocks) {
    auto const* type = member(block, "type");
    auto const* text = member(block, "text");
    if (type == nullptr || !type->is_string() || type->get_string() != "text") continue;
    if (text == nullptr || !text->is_string()) continue;
    if (!first) joined += ' ';
    joined += text->get_string();
    first = false;
  }
  return joined;
}

std::expected<void, std::string> index_single_session(store::Batch& batch, boost::json::value const& row,
                                                      std::filesystem::path const& sessions_dir) {
  auto id = text_id(row);
  if (!id) return std::unexpected(std::string("Missing session id"));
  if (!session::session_visibility::is_history_visible_session(row, sessions_dir)) {
    batch.delete_documents_with(field::session_id, *id);
    return {};
  }
  queue_session_documents(batch, row_fields(std::move(*id), row, kFullTitleDefault), sessions_dir);
  return {};
}

std::expected<std::uint64_t, std::string> index_all_sessions(SessionIndexState& state,
                                                             std::filesystem::path const& data_dir) {
  auto rows = read_sessions_json(data_dir);
  if (!rows) return std::unexpected(std::move(rows.error()));
  fsys::path const sessions_dir = data_dir / "sessions";

  // Every title document, however many: a session missed here would be indexed twice.
  std::unordered_set<std::string> indexed;
  if (auto searcher = state.index().searcher("Search error")) {
    if (auto titles = searcher->documents_with(field::role, "title", "Search error")) {
      for (auto const id : *titles) {
        auto doc = searcher->document(id, "Doc retrieval error");
        if (doc && doc->has(field::session_id)) indexed.emplace(doc->text(field::session_id));
      }
    }
  }

  // Decided before the write, so that a pass with nothing to do commits nothing.
  std::vector<std::string> hidden;
  std::vector<RowFields> fresh;
  std::unordered_set<std::string> planned;
  for (auto const& row : *rows) {
    auto id = text_id(row);
    if (!id) continue;
    if (!session::session_visibility::is_history_visible_session(row, sessions_dir)) {
      hidden.push_back(*id);
      continue;
    }
    // A row listed twice is indexed once, from its first listing.
    if (indexed.contains(*id) || !planned.insert(*id).second) continue;
    fresh.push_back(row_fields(std::move(*id), row, kFullTitleDefault));
  }
  if (hidden.empty() && fresh.empty()) return 0;

  // Bounded batches: the engine holds a batch in memory until its commit, so a pass over a
  // large history commits every `kPassBatchBytes` of transcripts. Each batch writes its own
  // offsets after its commit; a pass cut short leaves whole sessions indexed, and the next
  // pass takes the rest (they have no title document yet).
  std::size_t next = 0;
  bool first_batch = true;
  while (first_batch || next < fresh.size()) {
    std::vector<std::pair<std::string, std::uint64_t>> offsets;
    auto written = state.index().write(
        [&](store::Batch& batch) -> std::expected<void, std::string> {
          if (first_batch)
            for (auto const& id : hidden) batch.delete_documents_with(field::session_id, id);
          std::uint64_t taken = 0;
          for (; next < fresh.size() && taken < kPassBatchBytes; ++next) {
            auto const& row = fresh[next];
            auto read = queue_session_documents(batch, row, sessions_dir);
            if (read) offsets.emplace_back(row.id, *read);
            taken += read.value_or(0) + 1;
          }
          return {};
        },
        "Failed to commit session index");
    if (!written) return std::unexpected(std::move(written.error()));
    // Only after the commit: an offset must never cover lines the index does not hold.
    if (first_batch)
      for (auto const& id : hidden) drop_session_offset(state.dir(), id);
    for (auto const& [id, length] : offsets) write_session_offset(state.dir(), id, length);
    first_batch = false;
  }
  // The first pass into an empty index leaves its tables as the batches grew them; written
  // afresh they take much less room. A compaction that fails leaves the index as it was.
  if (indexed.empty() && !fresh.empty()) (void)state.index().compact("Failed to compact session index");
  // The batches' memory goes back to the system, not only to the allocator.
  ::malloc_trim(0);
  return fresh.size();
}

std::uint64_t read_session_offset(std::filesystem::path const& index_dir, std::string_view session_id) {
  auto const path = offset_path(index_dir, session_id);
  if (!path) return 0;
  auto text = quillop::fs::read_file(*path);
  if (!text) return 0;
  std::string_view digits = text::trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return 0;
  std::uint64_t offset = 0;
  auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (error != std::errc{} || end != digits.data() + digits.size()) return 0;
  return offset;
}

void write_session_offset(std::filesystem::path const& index_dir, std::string_view session_id, std::uint64_t offset) {
  auto const path = offset_path(index_dir, session_id);
  if (!path) return;
  std::error_code error;
  fsys::create_directories(path->parent_path(), error);
  if (error) return;
  [[maybe_unused]] auto written =
      quillop::fs::write_file_atomically(*path, std::to_string(offset), quillop::fs::Durability::file_and_folder);
}

void drop_session_offset(std::filesystem::path const& index_dir, std::string_view session_id) {
  auto const path = offset_path(index_dir, session_id);
  if (!path) return;
  std::error_code ignored;
  fsys::remove(*path, ignored);
}

std::expected<bool, std::string> full_reindex_session(SessionIndexState& state, std::string_view session_id,
                                                      std::filesystem::path const& sessions_dir,
                                                      std::optional<std::uint64_t>* covered) {
  auto const started = SteadyClock::now();
  std::string const id(session_id);
  std::optional<RowFields> fields;
  if (auto rows = read_sessions_json(sessions_dir.parent_path())) {
    auto const* row = find_row(*rows, id);
    if (row != nullptr && session::session_visibility::is_history_visible_session(*row, sessions_dir))
      fields = row_fields(id, *row, kFullTitleDefault);
  }
  auto written = state.index().write(
      [&](store::Batch& batch) -> std::expected<void, std::string> {
        batch.delete_documents_with(field::session_id, id);
        if (!fields) return {};
        auto const read = queue_session_documents(batch, *fields, sessions_dir);
        if (covered != nullptr) *covered = read;
        return {};
      },
      "commit failed");
  if (!written) return std::unexpected(std::move(written.error()));

  PerfTrace record;
  record.trace = PerfTraceKind::storage_io;
  record.phase = "search_reindex_full";
  record.status = "ok";
  record.duration_ms = elapsed_ms_since(started);
  record.session_id = id;
  log::perf_trace::emit_perf_trace(std::move(record));
  return fields.has_value();
}

std::expected<void, std::string> delete_session(SessionIndexState& state, std::string_view session_id) {
  auto written = state.index().write(
      [&](store::Batch& batch) -> std::expected<void, std::string> {
        batch.delete_documents_with(field::session_id, session_id);
        return {};
      },
      "commit failed");
  if (!written) return written;
  drop_session_offset(state.dir(), session_id);
  return {};
}

std::expected<void, std::string> reindex_session(SessionIndexState& state, std::string_view session_id,
                                                 std::filesystem::path const& sessions_dir) {
  std::string const id(session_id);
  std::uint64_t const offset = read_session_offset(state.dir(), id);
  std::uint64_t const length = file_length(transcript_path(sessions_dir, id)).value_or(0);

  if (offset == 0 || offset > length) {
    drop_session_offset(state.dir(), id);
    std::optional<std::uint64_t> covered;
    auto added = full_reindex_session(state, id, sessions_dir, &covered);
    if (!added) return std::unexpected(std::move(added.error()));
    if (*added && length > 0) write_session_offset(state.dir(), id, covered.value_or(length));
    return {};
  }
  if (offset < length) return append_path(state, id, sessions_dir, offset, length);

  auto rows = read_sessions_json(sessions_dir.parent_path());
  if (!rows) return {};
  auto const* row = find_row(*rows, id);
  if (row == nullptr) return {};
  if (!session::session_visibility::is_history_visible_session(*row, sessions_dir)) return delete_session(state, id);
  return refresh_title(state, row_fields(id, *row, kIncrementalTitleDefault));
}

namespace {

// `term_if_absent`: whether a literal written apart from its term stands where its term does
// in a text that spells it nowhere (literal_match.hpp). The query's literal texts are; the raw
// pieces of a query, signs and quotes included, are not.
std::vector<Highlight> highlights_of(std::string_view text, std::vector<std::string> const& lowered_pieces,
                                     bool term_if_absent) {
  text::LowerCased const lower_cased(text);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::string_view const piece : lowered_pieces)
    for (auto const& range : LiteralMatch(piece).ranges(text, lower_cased, term_if_absent)) ranges.push_back(range);
  std::ranges::stable_sort(ranges, {}, &std::pair<std::size_t, std::size_t>::first);
  std::vector<Highlight> out;
  out.reserve(ranges.size());
  for (auto const& found : ranges) {
    // Where lower-casing changed a character's length, the found positions are shifted in
    // `text`: taken back to where they came from, the range covers the text that matched.
    auto [start, end] = lower_cased.source_range(found.first, found.second);
    start = text::floor_char_boundary(text, std::min(start, text.size()));
    end = text::ceil_char_boundary(text, std::min(end, text.size()));
    out.emplace_back(static_cast<std::uint32_t>(text::utf16_offset_from_byte(text, start)),
                     static_cast<std::uint32_t>(text::utf16_offset_from_byte(text, end)));
  }
  return out;
}

std::optional<std::string> snippet_around(std::string_view content, std::string_view word, bool term_if_absent) {
  if (word.empty()) return std::nullopt;
  text::LowerCased const lower_cased(content);
  std::string const& lowered = lower_cased.text();
  auto const found = LiteralMatch(word).ranges(content, lower_cased, term_if_absent);
  if (found.empty()) return std::nullopt;
  auto const [b, m] = found.front();
  // Positions in the lower-cased text serve the content itself only when they are the same
  // positions there: lengths that changed both ways can cancel out in the total and still
  // shift the word, even onto other character boundaries. Otherwise the snippet is cut from
  // the lower-cased text, untrimmed.
  bool const same_length = lowered.size() == content.size() &&
                           lower_cased.source_range(b, m) == std::pair<std::size_t, std::size_t>{b, m} &&
                           is_char_boundary(content, b) && is_char_boundary(content, m);
  std::string_view const base = same_length ? content : std::string_view(lowered);

  std::size_t s = b <= kSnippetContextBytes ? 0 : text::floor_char_boundary(base, b - kSnippetContextBytes);
  std::size_t e = m + kSnippetContextBytes >= base.size() ? base.size()
                                                          : text::ceil_char_boundary(base, m + kSnippetContextBytes);
  if (same_length) {
    if (s != b) {
      for (std::size_t i = s; i < b;) {
        auto const decoded = text::decode_first_char(base.substr(i));
        if (is_break_char(decoded.code_point)) {
          s = i + decoded.length;
          break;
        }
        i += decoded.length;
      }
    }
    std::optional<std::size_t> last_break_end;
    for (std::size_t i = m; i < e;) {
      auto const decoded = text::decode_first_char(base.substr(i));
      if (is_break_char(decoded.code_point)) last_break_end = i + decoded.length;
      i += decoded.length;
    }
    if (last_break_end) e = *last_break_end;
  }
  std::string snippet;
  if (s > 0) snippet += "...";
  snippet += text::trim(base.substr(s, e - s));
  if (e < base.size()) snippet += "...";
  return snippet;
}

}  // namespace

std::vector<Highlight> find_highlights_in_str(std::string_view text, std::string_view lowered_query) {
  std::vector<std::string> pieces;
  for (auto const piece : text::split_white_space(lowered_query)) pieces.emplace_back(piece);
  return highlights_of(text, pieces, false);
}

std::vector<Highlight> find_highlights(std::string_view text, std::vector<std::string> const& lowered_pieces) {
  return highlights_of(text, lowered_pieces, true);
}

std::optional<std::string> make_session_snippet(std::string_view content, std::string_view lowered_query) {
  auto const query_pieces = text::split_white_space(lowered_query);
  return snippet_around(content, query_pieces.empty() ? lowered_query : query_pieces.front(), false);
}

std::optional<std::string> make_session_snippet_around(std::string_view content, std::string_view word) {
  return snippet_around(content, word, true);
}

std::expected<SessionSearchResult, std::string> search(SessionIndexState& state, std::filesystem::path const& data_dir,
                                                       std::string_view query, std::size_t limit) {
  SessionRows rows;
  return search(state, rows, data_dir, query, limit);
}

std::expected<SessionSearchResult, std::string> search(SessionIndexState& state, SessionRows& session_rows,
                                                       std::filesystem::path const& data_dir, std::string_view query,
                                                       std::size_t limit) {
  auto const started = SteadyClock::now();
  SessionSearchResult result;
  if (limit == 0) return result;
  auto searcher = state.index().searcher("Search error");
  if (!searcher) return std::unexpected(std::move(searcher.error()));
  static std::vector<DefaultField> const kDefaultFields = {{"title", 3.0}, {"content", 1.0}};
  auto parsed = parse_query(query, state.index().schema(), kDefaultFields);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto documents = searcher->doc_count("Search error");
  if (!documents) return std::unexpected(std::move(documents.error()));
  std::size_t wanted = limit > std::numeric_limits<std::size_t>::max() / 3 ? std::numeric_limits<std::size_t>::max()
                                                                            : limit * 3;
  wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *documents));
  auto candidates = searcher->top(*parsed, wanted, "Search error");
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  // One version of the session list serves every candidate; the first row of an id wins.
  fsys::path const sessions_dir = data_dir / "sessions";
  static std::unordered_map<std::string, value const*> const kNoRows;
  auto rows = session_rows.current(data_dir);
  auto const& rows_by_id = rows ? (*rows)->by_id : kNoRows;
  auto const literals = query_literals(query, state.index().schema());
  std::unordered_map<std::string, bool> visible;
  std::unordered_set<std::string> seen;
  for (auto const& candidate : *candidates) {
    // A reindex that committed twice since the candidates were found may have replaced this
    // one (the searcher then reads the last commit): it is no match any more.
    auto found = searcher->document_if_present(candidate.id, "Doc retrieval error");
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;
    StoredDocument const& doc = **found;
    std::string const session_id(doc.text(field::session_id));
    auto const row = rows_by_id.find(session_id);
    if (row == rows_by_id.end()) continue;
    auto [shown, fresh] = visible.try_emplace(session_id, false);
    if (fresh) shown->second = session::session_visibility::is_history_visible_session(*row->second, sessions_dir);
    if (!shown->second) continue;
    if (!seen.insert(session_id).second) continue;
    if (result.hits.size() >= limit) continue;
    result.hits.push_back(make_hit(doc, candidate.score, literals));
  }
  result.total_count = seen.size();
  result.query_time_ms = elapsed_ms_since(started);
  return result;
}

namespace {
// The recovery rule carries a value; these operations have none.
std::expected<bool, std::string> as_flag(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return true;
}
std::expected<void, std::string> as_void(std::expected<bool, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}
}  // namespace

std::expected<void, std::string> reindex_session(SessionIndex& index, std::string_view session_id,
                                                 std::filesystem::path const& sessions_dir) {
  return as_void(index.with_recovery<bool>("session reindex", [&](SessionIndexState& state) {
    return as_flag(reindex_session(state, session_id, sessions_dir));
  }));
}

std::expected<void, std::string> delete_session(SessionIndex& index, std::string_view session_id) {
  return as_void(index.with_recovery<bool>("session delete", [&](SessionIndexState& state) {
    return as_flag(delete_session(state, session_id));
  }));
}

std::expected<SessionSearchResult, std::string> search(SessionIndex& index, std::string_view query,
                                                       std::size_t limit) {
  return index.with_recovery<SessionSearchResult>(
      "session search", [&](SessionIndexState& state) {
        return search(state, index.session_rows(), index.data_dir(), query, limit);
      });
}

}  // namespace session_indexer
}  // namespace quillop::search
