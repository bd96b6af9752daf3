#pragma once

// Which rows of `sessions.json` belong in the session history. A row is hidden when it was
// never materialised, when it is a memory maintenance session, or when it is an empty draft
// that an earlier version made for the managed Codex provider before its first query. The
// history list and the full-text search both decide by these rules, so neither may grow its
// own variant.
//
// Every test errs on the side of showing a session: a transcript that cannot be read or
// parsed counts as holding user messages. The functions read the session's transcript files
// and so block; none of them fails.

#include <boost/json/value.hpp>

#include <filesystem>
#include <string_view>

namespace quillop::session::session_visibility {

// False for a row whose "materializationState" is "prepared", whose "systemMaintenanceKind"
// is "memory_molt" or "memory_gardener" (blanks around it allowed), or that is a legacy
// managed Codex draft; true otherwise (rows that are not objects included).
bool is_history_visible_session(boost::json::value const& row,
                                std::filesystem::path const& sessions_dir);

// True for a row that is a "New Chat" session of the managed Codex provider that nobody has
// used: no user title, preview, usage, counters, favourite mark, cron task or user message,
// started from the desktop (or from an unknown place). Transcripts are only read when every
// other condition holds.
bool is_legacy_pre_query_managed_codex_draft(boost::json::value const& row,
                                             std::filesystem::path const& sessions_dir);

// Whether the transcript `<id>.jsonl` in `sessions_dir` holds a line whose "role" is "user",
// or, failing that, the older `<id>.json` holds such an element in its "messages" array.
// True when a transcript exists but cannot be read or parsed. An id that is empty or holds
// "/", "\", ".." or a control character is never used as a file name: it answers true, so
// that such a session stays visible.
bool session_has_user_messages(std::string_view session_id,
                               std::filesystem::path const& sessions_dir);

// Whether `id` may name a file in the sessions folder: false when it is empty or holds "/",
// "\", ".." or a control character, since such an id could name a file elsewhere or be
// mangled by a file system.
bool is_safe_file_base_name(std::string_view id);

// True when `stats` is an object and one of its counters "messageCount", "totalInputTokens",
// "totalOutputTokens", "totalCacheReadTokens", "totalCacheCreationTokens" is a positive
// integer (fractions, zero and negative numbers do not count). Null `stats` means absent.
bool stats_show_activity(boost::json::value const* stats);

}  // namespace quillop::session::session_visibility
