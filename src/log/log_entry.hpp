#pragma once

// One record of the unified log and the two texts made from it: the day-file line and the
// JSON payload of the "log:vesk" interface event.
//
// A line reads
//   2025-03-04 09:05:07.042 [VESK ] [WARN ] [sid=s1 turn=t9] [file-lock] message
// where the bracketed context group appears only when the entry carries a context id, its
// pairs always in the order sid, turn, req, tab, rt, owner.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::log {

enum class LogLevel { info, warn, error, debug };

// "info", "warn", "error", "debug".
std::string_view level_name(LogLevel level);
// The five-character tag of the day file: "INFO ", "WARN ", "ERROR", "DEBUG".
std::string_view level_tag(LogLevel level);

struct LogEntry;

// The optional ids a log line may carry. The slot read by `current` is per thread: an
// asynchronous runtime that wants task-bound contexts adds its binding in front of it.
struct LogContext {
  std::optional<std::string> session_id{};
  std::optional<std::string> tab_id{};
  std::optional<std::string> owner_id{};
  std::optional<std::string> request_id{};
  std::optional<std::string> turn_id{};
  std::optional<std::string> runtime{};

  // The calling thread's bound context, if any; none while the thread is being torn down.
  static std::optional<LogContext> current();
  // Copies each id of `context` into the same field of `entry`, only where that is absent.
  static void fill(LogContext const& context, LogEntry& entry);
};

// Binds a context to the calling thread for the life of the scope, restoring the previous
// one at its end. Nothing in the program binds one today; it exists so that the lookup
// order stays testable.
class ScopedThreadLogContext {
 public:
  explicit ScopedThreadLogContext(LogContext context);
  ~ScopedThreadLogContext();
  ScopedThreadLogContext(ScopedThreadLogContext const&) = delete;
  ScopedThreadLogContext& operator=(ScopedThreadLogContext const&) = delete;

 private:
  std::optional<LogContext> previous_;
};

struct LogEntry {
  std::string_view source = "vesk";
  LogLevel level = LogLevel::info;
  std::string message;
  // Local wall-clock time at creation, "YYYY-MM-DD HH:MM:SS.mmm".
  std::string timestamp;
  std::optional<std::string> session_id{};
  std::optional<std::string> tab_id{};
  std::optional<std::string> owner_id{};
  std::optional<std::string> request_id{};
  std::optional<std::string> turn_id{};
  std::optional<std::string> runtime{};
};

// Stamps the time, bounds the message (`bounded_log_message` in log_text.hpp) and fills the
// ids from `LogContext::current`.
LogEntry create_log_entry(LogLevel level, std::string message);

// The local time now in the entry's timestamp form.
std::string local_timestamp_now();
// `when` as local time in the entry's timestamp form, "YYYY-MM-DD HH:MM:SS.mmm".
std::string local_timestamp(std::chrono::system_clock::time_point when);

// The day-file line of `entry`, ending with one line feed and holding no other: the message
// and the ids are written through `escape_log_text` (log_text.hpp).
std::string format_log_line(LogEntry const& entry);

// The entry as compact JSON: source, level, message, timestamp, then the present ids in
// field order; absent ids have no key.
std::string log_entry_json(LogEntry const& entry);

}  // namespace quillop::log
