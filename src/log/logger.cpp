/*
 * Sends each entry along up to three routes: the general sink, the day file and the interface's
 * event sink. The file route prefers the buffered writer and writes directly when there is none or
 * it is closed. The writer and the application handle are published once through atomic pointers
 * and not freed afterwards, so readers can use them without a lock. Faults met while logging go to
 * the general sink alone, which keeps them from looping back through the other routes.
 */
#include "log/logger.hpp"

#include "log/log_text.hpp"
#include "log/log_writer.hpp"
#include "identity/data_folder.hpp"

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace quillop::log {

namespace {

// Never destroyed: detached threads (output relays, pollers) may log while the process runs
// its static destructors.
GeneralLogSink& general_sink() {
  static auto* sink = new GeneralLogSink;
  return *sink;
}

std::mutex& general_sink_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Set once and never torn down: lines still queued at process exit are lost, which is
// the price of never blocking a caller on the disk.
std::atomic<LogWriter*> writer{nullptr};
// Points to a heap copy of the shared pointer, because the slot must change in a single atomic
// step.
std::atomic<std::shared_ptr<EventSink>*> app_handle_slot{nullptr};
// Held for a whole line, so pieces of two lines cannot mix when a write is only partly done.
std::mutex& sync_write_fallback = *new std::mutex;

void write_line_synchronously(std::string const& line) {
  std::lock_guard lock(sync_write_fallback);
  (void)ensure_logs_dir();
  int const fd = ::open(get_log_file_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char const* data = line.data();
  std::size_t size = line.size();
  while (size > 0) {
    ssize_t const written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void emit_entry(EventSink& sink, LogEntry const& entry) {
  auto sent = sink.emit("log:vesk", log_entry_json(entry));
  // `unified_log` here would emit again to the sink that has just failed.
  if (!sent) general_log(LogLevel::error, "Failed to emit log to frontend: " + sent.error());
}

}  // namespace

void set_general_logger(GeneralLogSink sink) {
  std::lock_guard lock(general_sink_mutex());
  general_sink() = std::move(sink);
}

void general_log(LogLevel level, std::string_view message) {
  GeneralLogSink sink;
  {
    // The sink is copied under the lock and called outside it, so a sink may itself log or replace
    // the sink without a deadlock. While none is set, the message goes nowhere.
    std::lock_guard lock(general_sink_mutex());
    sink = general_sink();
  }
  if (sink) sink(level, message);
}

void unified_log(LogLevel level, std::string message) {
  unified_log_entry(create_log_entry(level, std::move(message)));
}

void unified_log_entry(LogEntry entry) {
  // An entry may come from a caller that filled it by hand; one from `create_log_entry` is already
  // bounded and passes unchanged.
  entry.message = bounded_log_message(std::move(entry.message));
  general_log(entry.level, entry.message);
  persist_log(entry);
  if (auto* handle = app_handle_slot.load(std::memory_order_acquire)) emit_entry(**handle, entry);
}

// Emits to the given sink and not to the stored one, so it also works before `init_app_handle`.
void emit_log(EventSink& handle, LogLevel level, std::string message) {
  LogEntry entry = create_log_entry(level, std::move(message));
  general_log(entry.level, entry.message);
  persist_log(entry);
  emit_entry(handle, entry);
}

void persist_log(LogEntry const& entry) {
  std::string line = format_log_line(entry);
  if (auto* queue = writer.load(std::memory_order_acquire)) {
    // A dropped line is counted by the writer; only a closed queue falls back.
    if (queue->offer(std::move(line)) != Offer::closed) return;
    // The first text was moved into the refused offer, so it is made again.
    line = format_log_line(entry);
  }
  write_line_synchronously(line);
}

// The path is worked out on the first call and stays the same for the life of the process.
std::filesystem::path const& logs_dir() {
  // Never destroyed, like the sink above.
  static auto const* dir = [] {
    // Without a home folder, the data folder's place in the current folder.
    auto const home = identity::home_folder().value_or(std::filesystem::path("."));
    return new std::filesystem::path(identity::data_folder_in(home) / "logs");
  }();
  return *dir;
}

std::expected<void, std::error_code> ensure_logs_dir() {
  std::error_code error;
  // A link at that path counts as present without being followed.
  if (std::filesystem::symlink_status(logs_dir(), error).type() != std::filesystem::file_type::not_found &&
      !error)
    return {};
  std::filesystem::create_directories(logs_dir(), error);
  if (error) return std::unexpected(error);
  return {};
}

std::filesystem::path get_log_file_path() {
  return day_file_path(logs_dir(), local_day_now());
}

void init_app_handle(std::shared_ptr<EventSink> handle) {
  auto* candidate = new std::shared_ptr<EventSink>(std::move(handle));
  std::shared_ptr<EventSink>* expected = nullptr;
  // Of several callers, the first to swap out the null wins; a later one deletes only its own
  // copy.
  if (!app_handle_slot.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    general_log(LogLevel::warn, "[unified-logger] application handle already set; keeping the first one");
  }
}

std::expected<void, std::string> EventSink::show_notification(std::string, std::string) {
  return std::unexpected(std::string("this event sink cannot show notifications"));
}

std::shared_ptr<EventSink> app_handle() {
  // Returns a copy that shares ownership, so the sink stays alive while the caller uses it.
  if (auto* handle = app_handle_slot.load(std::memory_order_acquire)) return *handle;
  return nullptr;
}

void init_buffered_writer() {
  if (writer.load(std::memory_order_acquire) != nullptr) return;
  auto* candidate = new LogWriter(LogWriterOptions{.logs_dir = logs_dir()});
  LogWriter* expected = nullptr;
  // When two threads race here, the loser's writer is deleted, which joins its thread. It was
  // never published, so it holds no lines and has opened no file.
  if (!writer.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) delete candidate;
}

void close_buffered_writer() {
  // The pointer stays set: later lines are answered `closed` and take the synchronous path.
  if (auto* queue = writer.load(std::memory_order_acquire)) queue->close();
}

}  // namespace quillop::log
