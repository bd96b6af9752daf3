/*
 * Picks the sessions of a workspace that are due a memory update and holds the parsers and text
 * rules this needs. `collect_candidates` reads "sessions.json", keeps the rows whose folder has
 * the workspace's identity, drops long idle ones by list time and file time, and passes the other
 * transcripts to `read_user_lines`. That reduces each transcript to `MessageLine` records, and
 * `judge` turns these into one `Verdict`, which becomes a candidate or a skip counter. No state
 * outlives a call except the caller's summary, which the pool variant updates through a copy.
 */
#include "memory_auto_update/candidates.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <cstring>
#include <system_error>
#include <utility>

#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/session_release.hpp"
#include "text/system_reminder.hpp"
#include "time/rfc3339.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::memory_auto_update {

namespace {

namespace json_ns = boost::json;
using time::UtcDateTime;

// 604'800 seconds, seven days: a session whose last human message is older than this is skipped as
// inactive.
constexpr std::int64_t kInactiveSeconds = 7 * 24 * 3'600;
// 1'800 seconds: a session with human input newer than this is left for a later batch.
constexpr std::int64_t kRecentSeconds = 30 * 60;

// ASCII white space alone, independent of the locale; a non-ASCII space such as U+00A0 counts as
// text.
bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, so it must not outlive that text. Text that is all
// blank gives an empty view.
std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_blank_char(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_blank_char(text.back())) text.remove_suffix(1);
  return text;
}

// Shifts whole seconds and leaves the nanoseconds as they are, so a limit keeps the fraction of
// "now".
UtcDateTime minus_seconds(UtcDateTime value, std::int64_t seconds) {
  value.unix_seconds -= seconds;
  return value;
}

// Drops the parse error: callers treat a time that does not parse like one that is absent.
std::optional<UtcDateTime> parse_time(std::string_view text) {
  auto parsed = time::parse_rfc3339_utc(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// When the conversion refuses the clock's value, the fallback keeps whole seconds and loses the
// fraction: 1'500 ms becomes second 1, nanosecond 0.
UtcDateTime now_of(runtime::Clock const& clock) {
  auto const millis = clock.system_now().count();
  if (auto value = time::utc_date_time_from_unix_millis(millis)) return *value;
  return UtcDateTime{.unix_seconds = millis / 1'000, .nanosecond = 0};
}

// One row of the session list as the scan needs it.
struct SessionMeta {
  std::string id;
  std::optional<std::string> agent_dir;
  // Kept as text, so a malformed time does not fail the list; it is parsed per row in
  // `collect_candidates`.
  std::optional<std::string> last_active_at;
};

// A member that is a string or null (absent: nullopt with ok); any other type is a failure.
bool read_optional_string(json_ns::object const& object, std::string_view key,
                          std::optional<std::string>& out) {
  auto const* member = object.if_contains(key);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = std::string(member->as_string());
  return true;
}

// All or nothing: one bad row refuses the whole list, so no session of any workspace is chosen
// until the list reads again. The index in the error counts rows from 0.
std::expected<std::vector<SessionMeta>, std::string> read_session_list(std::string_view text) {
  json::ReadOptions options;
  options.byte_order_mark = json::ByteOrderMark::skip;
  // Stricter than the transcript reader, which tolerates repeats of members it does not use.
  options.duplicate_keys = json::DuplicateKeys::refuse;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(parsed.error().render(json::Rendering::with_position));
  if (!parsed->is_array())
    return std::unexpected("invalid type: expected a sequence of SessionMeta");
  std::vector<SessionMeta> rows;
  rows.reserve(parsed->as_array().size());
  std::size_t index = 0;
  for (auto const& element : parsed->as_array()) {
    if (!element.is_object())
      return std::unexpected(fmt::format("[{}]: invalid type, expected struct SessionMeta", index));
    auto const& object = element.as_object();
    SessionMeta row;
    auto const* id = object.if_contains("id");
    if (id == nullptr) return std::unexpected(fmt::format("[{}]: missing field `id`", index));
    if (!id->is_string())
      return std::unexpected(fmt::format("[{}].id: invalid type, expected a string", index));
    row.id = std::string(id->as_string());
    if (!read_optional_string(object, "agentDir", row.agent_dir)) {
      return std::unexpected(
          fmt::format("[{}].agentDir: invalid type, expected a string or null", index));
    }
    if (!read_optional_string(object, "lastActiveAt", row.last_active_at)) {
      return std::unexpected(
          fmt::format("[{}].lastActiveAt: invalid type, expected a string or null", index));
    }
    rows.push_back(std::move(row));
    ++index;
  }
  return rows;
}

// One user line as the scan needs it.
struct MessageLine {
  // Empty when the line has no time or one that does not parse; such a line still counts towards
  // the threshold but cannot set the last human time.
  std::optional<UtcDateTime> time;
  // Never set together with `human`: an instruction is not something a person typed.
  bool instruction = false;
  bool human = false;
};

// The members a line is read by. A line that gives one of them twice is refused whole, as
// a reader of the line's record would; other members may repeat (the last one counts).
enum KnownKey : unsigned {
  kRole,
  kTimestamp,
  kCreatedAt,
  kCreatedAtSnake,
  kContent,
  kAttachments,
  kKnownKeys
};

// The comparison is exact and case-sensitive, so a key written with escapes has to be decoded
// before it gets here.
std::optional<KnownKey> known_key(std::string_view key) {
  if (key == "role") return kRole;
  if (key == "timestamp") return kTimestamp;
  if (key == "createdAt") return kCreatedAt;
  if (key == "created_at") return kCreatedAtSnake;
  if (key == "content") return kContent;
  if (key == "attachments") return kAttachments;
  return std::nullopt;
}

// Whether the top-level object of `line` (already known to be valid JSON) names one of the
// known members twice, or both spellings of the creation time. One pass, no allocation: the
// parsed object keeps only the last of repeated keys, so they are counted in the text.
bool repeats_known_key(std::string_view line) {
  unsigned seen = 0;
  // Brackets opened so far and not yet closed; 1 means directly inside the top-level object.
  // Brackets inside strings never reach the counter, because strings are jumped over.
  int depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char const c = line[i];
    if (c == '"') {
      std::size_t const start = i + 1;
      // Strings are most of a line: jump from quote to quote, and tell an escaped quote by the
      // backslashes before it.
      std::size_t end = start;
      for (;;) {
        auto const* found =
            static_cast<char const*>(std::memchr(line.data() + end, '"', line.size() - end));
        // Cannot happen in valid JSON; it ends the loop if the precondition is broken.
        if (found == nullptr) return false;
        end = static_cast<std::size_t>(found - line.data());
        std::size_t backslashes = 0;
        while (end - backslashes > start && line[end - backslashes - 1] == '\\') ++backslashes;
        // An even run of backslashes escapes itself, so the quote closes the string; an odd run
        // escapes the quote. In `"a\"b"` one backslash precedes the middle quote, so the search
        // goes on; in `"a\\"` two precede the last quote, so the string ends there.
        if (backslashes % 2 == 0) break;
        ++end;
      }
      i = end;
      // Strings in nested objects and arrays are skipped whole: a "role" inside "content" is not
      // the line's role.
      if (depth != 1) continue;
      bool const escaped = std::memchr(line.data() + start, '\\', end - start) != nullptr;
      std::size_t next = i + 1;
      while (next < line.size() && is_blank_char(line[next])) ++next;
      // A string at depth 1 without a following colon is a value, so
      // {"role":"content","content":"x"} names each key once.
      if (next >= line.size() || line[next] != ':') continue;
      // A key written with escapes is decoded by the parser; compare it the same way.
      std::string decoded;
      std::string_view key = line.substr(start, i - start);
      if (escaped) {
        // The slice takes in both quotes, making a complete JSON string: for `{"role":…` the
        // quotes sit at 1 and 6, start is 2, and 6 - 2 + 2 gives 6 bytes from position 1. This
        // overload throws on bad input, which the valid line rules out.
        auto value = json_ns::parse(line.substr(start - 1, i - start + 2));
        decoded = std::string(value.as_string());
        key = decoded;
      }
      if (auto const known = known_key(key)) {
        // The enumerator is the bit number: kRole uses 1, kContent 16. A bit already set means the
        // key came before.
        unsigned const bit = 1u << *known;
        if (seen & bit) return true;
        seen |= bit;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // Bits 4 and 8 both set. Presence alone counts, so a line with "createdAt": null next to a
  // "created_at" is refused too.
  return (seen & (1u << kCreatedAt)) && (seen & (1u << kCreatedAtSnake));
}

// Same rule as `read_optional_string`, but without a copy: the view points into the parsed object
// and is valid only while that lives.
bool read_optional_string_ok(json_ns::object const& object, std::string_view key,
                             std::optional<std::string_view>& out) {
  auto const* member = object.if_contains(key);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = std::string_view(member->as_string());
  return true;
}

// A user line of the transcript; nothing for a line that does not read or is another
// speaker's. The parsed line lives in a small buffer of its own while it is read.
std::optional<MessageLine> read_user_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  unsigned char buffer[4096];
  // Declared before `parsed` so that it is destroyed after it; the value's memory comes from here.
  // A line needing more than the 4096 bytes makes the resource take further blocks from the heap.
  json_ns::monotonic_resource storage(buffer, sizeof buffer);
  boost::system::error_code error;
  auto const parsed = json_ns::parse(line, error, &storage);
  if (error || !parsed.is_object()) return std::nullopt;
  auto const& object = parsed.as_object();
  std::optional<std::string_view> role, timestamp, created_at, created_at_snake;
  if (!read_optional_string_ok(object, "role", role)) return std::nullopt;
  if (!read_optional_string_ok(object, "timestamp", timestamp)) return std::nullopt;
  if (!read_optional_string_ok(object, "createdAt", created_at)) return std::nullopt;
  if (!read_optional_string_ok(object, "created_at", created_at_snake)) return std::nullopt;
  // Has to follow the parse: the scan relies on valid JSON for its quote and bracket matching.
  if (repeats_known_key(line)) return std::nullopt;
  if (!role || *role != "user") return std::nullopt;
  MessageLine out;
  // The time is the timestamp's alone when there is one, even when it does not parse.
  if (timestamp) {
    out.time = parse_time(*timestamp);
  } else if (auto const fallback = created_at ? created_at : created_at_snake) {
    // At most one of the two spellings is present here, since a line with both was refused above.
    out.time = parse_time(*fallback);
  }
  auto const* content = object.if_contains("content");
  std::string const text = content ? message_text(*content) : std::string();
  auto const* attachments = object.if_contains("attachments");
  // A view into `text`, which therefore stays a named local until the function returns.
  auto const head = trim_start(text);
  if (!head.starts_with('<') && !head.starts_with('/')) {
    // Most lines: no reminder and no instruction can start here, so only the text and the
    // attachments decide.
    out.human = !head.empty() || is_human_user_message(attachments, head);
    // `instruction` stays false here. Text that is empty after trimming, as with a message of
    // images alone, is human only through its attachments.
    return out;
  }
  out.instruction = is_memory_update_instruction(text);
  // The full text is passed, not `head`; the leading reminder is recognised and stripped further
  // down.
  if (!out.instruction) out.human = is_human_user_message(attachments, text);
  return out;
}

// A file that is missing or cannot be read gives no lines, which `judge` reports as inactive. File
// order is kept, as `judge` takes "last" to mean last in the file.
std::vector<MessageLine> read_user_lines(std::filesystem::path const& path) {
  std::vector<MessageLine> lines;
  auto content = fs::read_file(path);
  if (!content) return lines;
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto const end = rest.find('\n');
    // Without a further newline `end` is npos and substr takes the whole rest, so a final line
    // without a newline is read as well.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines of other speakers take no part in either pass.
    if (auto message = read_user_line(line)) lines.push_back(*message);
  }
  return lines;
}

// Nothing when the file is missing or its time cannot be read; the caller then goes by the list's
// time alone.
std::optional<UtcDateTime> modification_time(std::filesystem::path const& path) {
  std::error_code error;
  auto const written = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  auto const system = std::chrono::file_clock::to_sys(written);
  auto const nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t fraction = nanos % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a step down to keep the fraction in
  // 0 to 999'999'999: -1 ns gives second 0 and fraction -1, corrected to second -1 and
  // 999'999'999.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  return UtcDateTime{.unix_seconds = seconds, .nanosecond = static_cast<std::uint32_t>(fraction)};
}

// Each value but `candidate` matches one skip counter of the summary.
enum class Verdict { candidate, inactive, min_interval, no_threshold, recent_input };

// Points in time, each counted back from the same "now"; a later time is nearer to now.
struct Limits {
  UtcDateTime inactive;
  UtcDateTime recent;
  UtcDateTime interval;
};

// The first pass finds the last instruction and the last timed human message, the second counts
// human messages after that instruction. The tests then run in a fixed order and the first that
// applies names the reason, so a change of order moves sessions between counters.
Verdict judge(std::vector<MessageLine> const& lines,
              agent_config::MemoryAutoUpdateConfig const& settings, Limits const& limits) {
  std::optional<std::size_t> marker_position;
  std::optional<UtcDateTime> marker_time;
  std::optional<UtcDateTime> last_human;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto const& line = lines[i];
    if (line.instruction) {
      marker_position = i;
      // Overwritten even when empty: if the last instruction has no readable time, an earlier
      // one's is not used and the interval test does not apply.
      marker_time = line.time;
    } else if (line.human && line.time) {
      // Taken from the whole transcript, so human messages before the last instruction count for
      // activity though not for the threshold.
      last_human = line.time;
    }
  }
  std::uint64_t human_count = 0;
  // Counting starts behind the instruction: with it at index 4, from index 5; without one, from 0.
  for (std::size_t i = marker_position ? *marker_position + 1 : 0; i < lines.size(); ++i) {
    if (lines[i].human) ++human_count;
  }
  // A transcript without any timed human message lands here as well. The comparison is strict, so
  // a message exactly seven days old is still active.
  if (!last_human || *last_human < limits.inactive) return Verdict::inactive;
  // With an interval of 24 hours, an instruction 23 hours old holds the session back and one
  // exactly 24 hours old does not.
  if (marker_time && *marker_time > limits.interval) return Verdict::min_interval;
  // Reaching the threshold is enough: with 5, four messages skip the session and five let it
  // through. A threshold of 0 never skips.
  if (human_count < settings.query_threshold) return Verdict::no_threshold;
  if (*last_human > limits.recent) return Verdict::recent_input;
  return Verdict::candidate;
}

}  // namespace

std::expected<MemoryUpdateResponse, json::Error> read_memory_update_response(
    std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->is_object())
    return std::unexpected(json::Error::data("invalid type, expected struct MemoryUpdateResponse"));
  auto const& object = parsed->as_object();
  MemoryUpdateResponse out;
  auto const* status = object.if_contains("status");
  if (status == nullptr) return std::unexpected(json::Error::data("missing field `status`"));
  if (!status->is_string())
    return std::unexpected(json::Error::data("status: invalid type, expected a string"));
  out.status = std::string(status->as_string());
  if (!read_optional_string(object, "reason", out.reason)) {
    return std::unexpected(json::Error::data("reason: invalid type, expected a string or null"));
  }
  // Absent leaves the default false; unlike "reason", an explicit null is refused because it is
  // not a boolean.
  if (auto const* unconfirmed = object.if_contains("terminationUnconfirmed")) {
    if (!unconfirmed->is_bool()) {
      return std::unexpected(
          json::Error::data("terminationUnconfirmed: invalid type, expected a boolean"));
    }
    out.termination_unconfirmed = unconfirmed->as_bool();
  }
  return out;
}

std::optional<std::filesystem::path> session_jsonl_path(std::filesystem::path const& data_folder,
                                                        std::string_view session_id) {
  // Checked before the id becomes part of a path, since a separator in it would change which
  // folder is named.
  if (!session_sidecar::session_lifecycle::is_deletable_session_id(session_id)) return std::nullopt;
  return data_folder / "sessions" / (std::string(session_id) + ".jsonl");
}

std::string message_text(json_ns::value const& content) {
  if (content.is_string()) return std::string(content.as_string());
  if (content.is_array()) {
    std::string out;
    // A flag rather than a test for empty output, so empty elements keep their separator: ["",
    // "a"] gives "\na", and ["a", 5] gives "a\n".
    bool first = true;
    for (auto const& element : content.as_array()) {
      if (!first) out.push_back('\n');
      first = false;
      out += message_text(element);
    }
    return out;
  }
  if (content.is_object()) {
    auto const& object = content.as_object();
    // "text" wins by being present: if it is null or a number the result is empty, and "content"
    // is not tried.
    if (auto const* text = object.if_contains("text")) return message_text(*text);
    if (auto const* inner = object.if_contains("content")) return message_text(*inner);
  }
  return {};
}

bool is_memory_update_instruction(std::string_view text) {
  if (auto kind = text::leading_system_reminder_kind(text); kind && *kind == "MEMORY_UPDATE")
    return true;
  auto const rest = trim_start(text);
  // Prefix tests, so anything may follow: "/UPDATE_MEMORY now" is an instruction too.
  return rest.starts_with("<MEMORY_UPDATE>") || rest.starts_with("/UPDATE_MEMORY");
}

bool is_automatic_user_text(std::string_view text) {
  if (is_memory_update_instruction(text)) return true;
  auto const kind = text::leading_system_reminder_kind(text);
  // Text without a leading reminder, or with one of a kind not listed below, is not automatic.
  if (!kind) return false;
  return *kind == "HEARTBEAT" || *kind == "CRON_TASK" || *kind == "quillop-space-issue" ||
         *kind == "LOCAL_COMMAND_OUTPUT" || *kind == "quillop-session-event";
}

bool is_human_user_message(json_ns::value const* attachments, std::string_view text) {
  // Comes first so that attachments cannot turn an injected message into a human one.
  if (is_automatic_user_text(text)) return false;
  // A reminder followed by typed text still counts as human; one followed by white space alone
  // falls through to the attachments.
  if (!trim(text::strip_leading_system_reminder(text)).empty()) return true;
  if (attachments == nullptr || attachments->is_null()) return false;
  if (attachments->is_array()) return !attachments->as_array().empty();
  return true;
}

// The checks run from cheap to costly: the folder, the id, the two times, and only then the
// transcript itself. Each row counted in `checked` ends as one candidate or in one skip counter,
// so a new exit from the loop must keep that balance.
std::vector<SessionCandidate> collect_candidates(
    std::string_view workspace_path, agent_config::MemoryAutoUpdateConfig const& settings,
    MemoryUpdateBatchSummary& summary, runtime::Clock const& clock) {
  auto const data_folder = identity::quillop_data_dir();
  if (!data_folder) return {};
  auto text = fs::read_file(*data_folder / "sessions.json");
  if (!text) return {};
  auto rows = read_session_list(*text);
  if (!rows) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[memory-auto-update] failed to parse sessions.json for {}: {}",
                                 workspace_path, rows.error()));
    return {};
  }
  // Both sides are compared in normalised form, so different spellings of one folder that
  // normalise alike still match.
  auto const identity = workspace_files::normalize_workspace_path_identity(workspace_path);
  auto const now = now_of(clock);
  // Computed once, so a long scan judges all rows against the same moment. An interval of 6 hours
  // puts the limit 21'600 seconds back.
  Limits const limits{
      .inactive = minus_seconds(now, kInactiveSeconds),
      .recent = minus_seconds(now, kRecentSeconds),
      .interval = minus_seconds(now, static_cast<std::int64_t>(settings.interval_hours) * 3'600)};
  std::vector<SessionCandidate> candidates;
  for (auto& row : *rows) {
    // Rows without a folder or of another workspace are not counted at all, not even as checked.
    if (!row.agent_dir ||
        workspace_files::normalize_workspace_path_identity(*row.agent_dir) != identity)
      continue;
    ++summary.checked;
    // An id that cannot be a session id has no transcript: it is never read, never posted.
    auto const transcript = session_jsonl_path(*data_folder, row.id);
    if (!transcript) {
      ++summary.skipped_inactive;
      continue;
    }
    auto const modified = modification_time(*transcript);
    auto const last_active = row.last_active_at ? parse_time(*row.last_active_at) : std::nullopt;
    // Spares reading old transcripts, but only when the list gives a readable old time and the
    // file does not contradict it. A list time ten days back with a file written yesterday is
    // still read, as is a row with no usable time.
    if (last_active && *last_active < limits.inactive &&
        (!modified || *modified < limits.inactive)) {
      ++summary.skipped_inactive;
      continue;
    }
    switch (judge(read_user_lines(*transcript), settings, limits)) {
      case Verdict::inactive:
        ++summary.skipped_inactive;
        break;
      case Verdict::min_interval:
        ++summary.skipped_min_interval;
        break;
      case Verdict::no_threshold:
        ++summary.skipped_no_threshold;
        break;
      case Verdict::recent_input:
        ++summary.skipped_recent_input;
        break;
      case Verdict::candidate:
        // The id is moved out of the row; `transcript` was built from it earlier and nothing reads
        // the row after this.
        candidates.push_back(SessionCandidate{std::move(row.id)});
        break;
    }
  }
  return candidates;
}

boost::asio::awaitable<std::vector<SessionCandidate>> collect_candidates_on_pool(
    runtime::Runtime& runtime, std::string workspace_path,
    agent_config::MemoryAutoUpdateConfig settings, MemoryUpdateBatchSummary& summary,
    runtime::Clock const& clock) {
  using Outcome = std::pair<std::vector<SessionCandidate>, MemoryUpdateBatchSummary>;
  // The worker counts in its own copy, so the caller's summary is not touched from the pool
  // thread. The clock is captured by reference and must live until the work is done.
  auto work = runtime.spawn_blocking([workspace_path = std::move(workspace_path),
                                      settings = std::move(settings), counters = summary,
                                      &clock]() mutable {
    auto found = collect_candidates(workspace_path, settings, counters, clock);
    return Outcome{std::move(found), counters};
  });
  auto outcome = co_await std::move(work);
  // Replaces the whole summary, so changes made to it by others during the wait are lost.
  summary = outcome.second;
  co_return std::move(outcome.first);
}

// Arguments match the placeholders by position and the counters share one type, so swapping two
// would compile and print wrong figures.
std::string format_batch_summary(MemoryUpdateBatchSummary const& summary) {
  return fmt::format(
      "Memory auto-update batch completed at {}. checked={}, eligible={}, updated={}, "
      "skippedRecentInput={}, "
      "skippedBusy={}, skippedInactive={}, skippedNoThreshold={}, skippedMinInterval={}, "
      "skippedDuplicate={}, "
      "failed={}",
      summary.completed_at, summary.checked, summary.eligible, summary.updated,
      summary.skipped_recent_input, summary.skipped_busy, summary.skipped_inactive,
      summary.skipped_no_threshold, summary.skipped_min_interval, summary.skipped_duplicate,
      summary.failed);
}

}  // namespace quillop::memory_auto_update
