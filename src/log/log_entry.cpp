/*
 * Builds log entries and renders them as a day-file line or as JSON. An entry is stamped, its
 * message bounded, and its ids taken from a context slot that belongs to the calling thread, so no
 * lock is needed. That slot is set and put back by a scope object. Both renderings read the
 * finished entry without changing it, and they escape text in different ways.
 */
#include "log/log_entry.hpp"

#include "log/log_text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <type_traits>

namespace quillop::log {

namespace {

thread_local std::optional<LogContext> thread_log_context;

// An id already in the entry wins over the context's, and an absent context id leaves the field as
// it was.
void fill_field(std::optional<std::string>& field, std::optional<std::string> const& value) {
  if (!field && value) field = *value;
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    case LogLevel::debug: return "debug";
  }
  // Reached only by a value outside the enumerators, which is treated as info.
  return "info";
}

std::string_view level_tag(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "INFO ";
    case LogLevel::warn: return "WARN ";
    case LogLevel::error: return "ERROR";
    case LogLevel::debug: return "DEBUG";
  }
  return "INFO ";
}

std::optional<LogContext> LogContext::current() {
  return thread_log_context;
}

void LogContext::fill(LogContext const& context, LogEntry& entry) {
  fill_field(entry.session_id, context.session_id);
  fill_field(entry.tab_id, context.tab_id);
  fill_field(entry.owner_id, context.owner_id);
  fill_field(entry.request_id, context.request_id);
  fill_field(entry.turn_id, context.turn_id);
  fill_field(entry.runtime, context.runtime);
}

// Scopes may nest if they end in reverse order on the thread that made them: with A bound, a scope
// for B saves A, and its destructor puts A back.
ScopedThreadLogContext::ScopedThreadLogContext(LogContext context)
    : previous_(std::move(thread_log_context)) {
  thread_log_context = std::move(context);
}

ScopedThreadLogContext::~ScopedThreadLogContext() {
  thread_log_context = std::move(previous_);
}

std::string local_timestamp_now() { return local_timestamp(std::chrono::system_clock::now()); }

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  auto const since_epoch = when.time_since_epoch();
  // Rounds down, not toward zero, so the remainder is 0 to 999 ms even before 1970: -0.5 s gives
  // second -1 and 500 ms. The digit arithmetic below relies on that range.
  auto const seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  std::time_t const time = static_cast<std::time_t>(seconds.count());
  // The conversion to local time (under the C library's zone lock) was most of a log line's
  // cost: it is done once a second per thread. The zone is loaded once per process (localtime_r
  // never reloads it), so a second's local time stays the same for every line of that second.
  // Trivially destructible: a thread's last lines (static destructors that log, on the main
  // thread) come after its thread-local objects are destroyed.
  struct Second {
    std::time_t time = 0;
    // Tells an empty cache from one that holds second 0, which `time` alone could not.
    bool known = false;
    std::size_t length = 0;
    char text[64] = {};  // "YYYY-MM-DD HH:MM:SS", a year of more digits fits too
  };
  static_assert(std::is_trivially_destructible_v<Second>);
  thread_local Second second;
  if (!second.known || second.time != time) {
    std::tm local{};
    localtime_r(&time, &local);
    auto const written = fmt::format_to_n(second.text, sizeof second.text, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                          local.tm_min, local.tm_sec);
    // `format_to_n` reports the size the whole text would need, which may exceed the array, and it
    // writes no terminator. The clamped length therefore marks where the text ends.
    second.length = std::min(written.size, sizeof second.text);
    second.time = time;
    second.known = true;
  }
  std::string stamp;
  stamp.reserve(second.length + 4);
  stamp.append(second.text, second.length);
  stamp += '.';
  // Three digits with leading zeros: 42 ms gives '0', '4', '2', so the stamp ends in ".042".
  stamp += static_cast<char>('0' + millis / 100);
  stamp += static_cast<char>('0' + millis / 10 % 10);
  stamp += static_cast<char>('0' + millis % 10);
  return stamp;
}

LogEntry create_log_entry(LogLevel level, std::string message) {
  LogEntry entry;
  entry.level = level;
  entry.message = bounded_log_message(std::move(message));
  entry.timestamp = local_timestamp_now();
  // The ids are copied now, so a context bound or released later does not change this entry.
  if (auto context = LogContext::current()) LogContext::fill(*context, entry);
  return entry;
}

std::string format_log_line(LogEntry const& entry) {
  std::string line;
  line.reserve(entry.timestamp.size() + entry.message.size() + 24);
  line += entry.timestamp;
  // The line's source tag is fixed text; `entry.source` appears only in the JSON.
  line += " [VESK ] [";
  line += level_tag(entry.level);
  line += ']';
  // Refers to the entry's fields without copying them, so a pair must not outlive `entry`.
  struct Pair {
    std::string_view key;
    std::optional<std::string> const& value;
  };
  Pair const pairs[] = {{"sid=", entry.session_id}, {"turn=", entry.turn_id}, {"req=", entry.request_id},
                        {"tab=", entry.tab_id},     {"rt=", entry.runtime},   {"owner=", entry.owner_id}};
  // Still true after the loop when no id was present, and then neither bracket is written. With s1
  // and t9 the first pair opens " [sid=s1", the second adds " turn=t9", and the bracket closes
  // after the loop. An id that is present but empty still prints its key.
  bool first = true;
  for (auto const& pair : pairs) {
    if (!pair.value) continue;
    line += first ? " [" : " ";
    first = false;
    line += pair.key;
    line += escape_log_text(*pair.value);
  }
  if (!first) line += ']';
  line += ' ';
  line += escape_log_text(entry.message);
  line += '\n';
  return line;
}

// The message goes in without `escape_log_text`, because the serializer does the escaping JSON
// needs; doing both would show doubled backslashes to the reader.
std::string log_entry_json(LogEntry const& entry) {
  boost::json::object object;
  object["source"] = entry.source;
  object["level"] = level_name(entry.level);
  object["message"] = entry.message;
  object["timestamp"] = entry.timestamp;
  auto put = [&](char const* key, std::optional<std::string> const& value) {
    if (value) object[key] = *value;
  };
  put("sessionId", entry.session_id);
  put("tabId", entry.tab_id);
  put("ownerId", entry.owner_id);
  put("requestId", entry.request_id);
  put("turnId", entry.turn_id);
  put("runtime", entry.runtime);
  return boost::json::serialize(object);
}

}  // namespace quillop::log
