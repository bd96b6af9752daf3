#pragma once

// The unified log: the one function every component logs through. An entry goes, in this
// order, to the general logger (stderr-like sink installed by boot logging), to the day
// file in `~/.quillop/logs`, and, once an application handle is stored, to the interface
// as the event "log:vesk" with the entry's JSON as payload.
//
// Until `init_buffered_writer` runs, lines are appended synchronously under one
// process-wide lock; afterwards they go through the bounded queue of `LogWriter` and a
// full queue drops them (counted and reported). Logging never fails and, once the writer
// runs, never waits for the disk. Every function here may be called from any thread.

#include "log/log_entry.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quillop::log {

// Where interface events go: the narrow part of the framework's emitter the log needs.
// `payload_json` is one JSON value in text form. Implementations must be thread-safe.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // A desktop notification, where the sink's application can show one; the default has
  // none to show it with.
  virtual std::expected<void, std::string> show_notification(std::string title, std::string body);
};

// The general logger: receives every message (not the formatted line) with its level.
// Nothing is installed at start; boot logging installs the framework's logging plugin.
using GeneralLogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the general logger for the rest of the process. Not meant to race with logging
// calls of other threads that are still starting up; call it during start-up or in tests.
void set_general_logger(GeneralLogSink sink);

// Hands `message` to the general logger only (never to the file or the interface).
void general_log(LogLevel level, std::string_view message);

// `create_log_entry` followed by `unified_log_entry`.
void unified_log(LogLevel level, std::string message);

// General logger, day file, then "log:vesk" when the application handle is stored.
void unified_log_entry(LogEntry entry);

// The same three steps, sending the event through `handle` whether or not an application
// handle is stored.
void emit_log(EventSink& handle, LogLevel level, std::string message);

// Formats the line and queues it, or writes it synchronously before the writer starts.
void persist_log(LogEntry const& entry);

// `~/.quillop/logs` (`./.quillop/logs` without a home folder), fixed on first use.
std::filesystem::path const& logs_dir();

// Succeeds when anything exists at `logs_dir()`; otherwise creates it with its parents.
std::expected<void, std::error_code> ensure_logs_dir();

// Today's day file in `logs_dir()`.
std::filesystem::path get_log_file_path();

// Stores the application handle once; a later call keeps the first and warns the general
// logger.
void init_app_handle(std::shared_ptr<EventSink> handle);

// The handle `init_app_handle` stored; none before setup has given one.
std::shared_ptr<EventSink> app_handle();

// Starts the writer once; later calls do nothing.
void init_buffered_writer();

// Writes what the writer still holds and stops it; later lines are appended synchronously
// again. For the end of the process, whose last lines would otherwise die with the writer's
// queue. Idempotent; nothing before the writer has started.
void close_buffered_writer();

}  // namespace quillop::log
