/*
 * Decides row by row what the session history shows, from fields of the row first and from
 * transcript files on disk only as a last resort. The visibility test settles prepared and
 * maintenance rows itself and hands the rest to the draft test, which must find every sign of
 * non-use before it scans the transcripts. The scans report a Finding in which unreadable or
 * unparsable content counts as a user message, so damage keeps a session visible. No state is kept
 * between calls; each answer reflects the row and the files at that moment.
 */
#include "session/session_visibility.hpp"

#include "json/json.hpp"
#include "fs/file_io.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <string>

namespace quillop::session::session_visibility {

namespace {

namespace fs = std::filesystem;
using quillop::fs::is_missing_file;
using quillop::fs::read_file;

// Null when the row is not an object or lacks the key, but a key that holds JSON null gives a
// non-null pointer, which the tests for mere presence below depend on. The pointer leads into the
// row and is valid only while the row lives unchanged.
boost::json::value const* member(boost::json::value const& row, std::string_view key) {
  auto const* object = row.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Accepts null, so a lookup by member can be passed straight in: an absent key or a value of
// another type simply does not match. The comparison is exact, case included.
bool is_string(boost::json::value const* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

// Only the JSON literal true counts; the string "true" or the number 1 does not.
bool is_true(boost::json::value const* value) {
  return value != nullptr && value->is_bool() && value->get_bool();
}

// Absent, not a string, or the empty string.
bool has_no_text(boost::json::value const* value) {
  return value == nullptr || !value->is_string() || value->get_string().empty();
}

// Boost.JSON holds a parsed integer as int64 and turns to uint64 only above the int64 range, so
// both kinds are tested. A number written as 3.0 is held as a double and gives false.
bool is_positive_integer(boost::json::value const* value) {
  if (value == nullptr) return false;
  if (value->is_int64()) return value->get_int64() > 0;
  if (value->is_uint64()) return value->get_uint64() > 0;
  return false;
}

// The provider is recorded in either of two places, and a match in one is enough. An identity that
// is present but does not match does not settle the answer: the flat fields of the row are still
// tried.
bool is_managed_codex(boost::json::value const& row) {
  if (auto const* identity = member(row, "providerExecutionIdentity")) {
    if (is_string(member(*identity, "kind"), "runtime-backed-provider") &&
        is_string(member(*identity, "providerId"), "codex-sub") &&
        is_string(member(*identity, "runtime"), "codex") &&
        is_string(member(*identity, "runtimeSource"), "managed-provider"))
      return true;
  }
  return is_string(member(row, "runtime"), "codex") &&
         is_string(member(row, "runtimeSource"), "managed-provider") &&
         is_string(member(row, "providerId"), "codex-sub");
}

// The origin can only rule a row out; the source, when it is a string, then decides. With origin
// kind "unknown" and source "desktop" the answer is true, with origin kind "desktop" and any other
// source string it is false, and with neither field present it is true.
bool started_from_desktop(boost::json::value const& row) {
  if (auto const* origin = member(row, "origin")) {
    if (auto const* kind = member(*origin, "kind"); kind != nullptr && kind->is_string()) {
      std::string_view const text = kind->get_string();
      if (text != "desktop" && text != "unknown") return false;
    }
  }
  if (auto const* source = member(row, "source"); source != nullptr && source->is_string())
    return source->get_string() == "desktop";
  return true;
}

// Only the ends are trimmed, so " memory_molt " matches while "Memory_Molt" does not.
bool is_maintenance_session(boost::json::value const& row) {
  auto const* kind = member(row, "systemMaintenanceKind");
  if (kind == nullptr || !kind->is_string()) return false;
  std::string_view const trimmed = text::trim(kind->get_string());
  return trimmed == "memory_molt" || trimmed == "memory_gardener";
}

bool is_user_message(boost::json::value const& message) {
  return is_string(member(message, "role"), "user");
}

// The scans answer user_message also for content they could not read or parse. Both none and
// missing let session_has_user_messages go on to the next file or answer false.
enum class Finding { user_message, none, missing };

// The `.jsonl` transcript: one JSON object per line.
Finding scan_line_transcript(fs::path const& path) {
  auto content = read_file(path);
  // Only a file that is not there counts as missing; a refused or failed read says nothing about
  // the content, so the session is taken as used.
  if (!content) return is_missing_file(content.error()) ? Finding::missing : Finding::user_message;
  if (!text::is_valid_utf8(*content)) return Finding::user_message;
  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t const end = rest.find('\n');
    // Without a further newline end is npos and substr takes all that remains, so a last line with
    // no terminator is examined too.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    // The first line that does not parse ends the scan, even when the lines before it held no user
    // message. A transcript of {"role":"assistant"} followed by a half-written {"ro therefore
    // counts as used.
    if (!parsed || is_user_message(*parsed)) return Finding::user_message;
  }
  return Finding::none;
}

// The older `.json` transcript: one object with a "messages" array.
Finding scan_whole_transcript(fs::path const& path) {
  auto content = read_file(path);
  if (!content) return is_missing_file(content.error()) ? Finding::missing : Finding::user_message;
  if (!text::is_valid_utf8(*content)) return Finding::user_message;
  auto parsed = json::parse(*content);
  if (!parsed) return Finding::user_message;
  // A document that parses but has no "messages" array holds no user message; only a parse failure
  // is given the benefit of the doubt.
  if (auto const* messages = member(*parsed, "messages");
      messages != nullptr && messages->is_array()) {
    for (auto const& message : messages->get_array())
      if (is_user_message(message)) return Finding::user_message;
  }
  return Finding::none;
}

}  // namespace

bool is_safe_file_base_name(std::string_view id) {
  if (id.empty() || id.find_first_of("/\\") != std::string_view::npos) return false;
  // Refused anywhere in the id, so "a..b" fails as well as "..".
  if (id.find("..") != std::string_view::npos) return false;
  // Walks by decoded character, not by byte: the control characters U+0080 to U+009F take two
  // bytes in UTF-8, and their second byte also occurs in ordinary letters. "À" is C3 80, so a test
  // of single bytes would refuse it.
  for (std::size_t i = 0; i < id.size();) {
    auto const decoded = text::decode_first_char(id.substr(i));
    char32_t const c = decoded.code_point;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
    i += decoded.length;
  }
  return true;
}

bool stats_show_activity(boost::json::value const* stats) {
  if (stats == nullptr || !stats->is_object()) return false;
  static constexpr std::array<std::string_view, 5> kCounters = {
      "messageCount", "totalInputTokens", "totalOutputTokens", "totalCacheReadTokens",
      "totalCacheCreationTokens"};
  for (std::string_view counter : kCounters)
    if (is_positive_integer(stats->get_object().if_contains(counter))) return true;
  return false;
}

bool session_has_user_messages(std::string_view session_id, fs::path const& sessions_dir) {
  // Must come before the paths are built, since the id becomes part of a file name below.
  if (!is_safe_file_base_name(session_id)) return true;
  std::string const base(session_id);
  // The older file is consulted even when the .jsonl exists without a user message, so both must
  // be free of one for the answer to be false.
  if (scan_line_transcript(sessions_dir / (base + ".jsonl")) == Finding::user_message) return true;
  return scan_whole_transcript(sessions_dir / (base + ".json")) == Finding::user_message;
}

// A chain of exclusions: each line returns false at the first sign that the row is something else
// or has been used. The transcript scan stays last because it is the only step that touches the
// disk, and most lists would otherwise cost file reads per row.
bool is_legacy_pre_query_managed_codex_draft(boost::json::value const& row,
                                             fs::path const& sessions_dir) {
  // The visibility test has already dealt with prepared rows, so this matters to callers that come
  // here directly.
  if (is_string(member(row, "materializationState"), "prepared")) return false;
  if (!is_managed_codex(row)) return false;
  if (!started_from_desktop(row)) return false;
  if (is_true(member(row, "favorite"))) return false;
  if (!has_no_text(member(row, "cronTaskId"))) return false;
  if (!is_string(member(row, "title"), "New Chat")) return false;
  if (is_string(member(row, "titleSource"), "user")) return false;
  if (!has_no_text(member(row, "lastMessagePreview"))) return false;
  // Presence alone is the sign of use here and on the next line: even a stored JSON null keeps the
  // row from being a draft.
  if (member(row, "lastContextUsage") != nullptr) return false;
  if (member(row, "runtimeUsageTotals") != nullptr) return false;
  if (stats_show_activity(member(row, "stats"))) return false;
  auto const* id = member(row, "id");
  // Without a string id there is no transcript to look up, so non-use cannot be shown and the row
  // stays visible.
  if (id == nullptr || !id->is_string()) return false;
  return !session_has_user_messages(id->get_string(), sessions_dir);
}

bool is_history_visible_session(boost::json::value const& row, fs::path const& sessions_dir) {
  if (is_string(member(row, "materializationState"), "prepared")) return false;
  if (is_maintenance_session(row)) return false;
  return !is_legacy_pre_query_managed_codex_draft(row, sessions_dir);
}

}  // namespace quillop::session::session_visibility
