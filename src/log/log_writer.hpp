#pragma once

// The single writer of the day log: a bounded queue of finished lines and one dedicated
// thread ("quillop-log") that appends them to `logs/unified-YYYY-MM-DD.log` through a
// write buffer, flushing it on every tick of its period. The writer wakes for the tick, or
// early when the queue is half full; a line reaches the disk within one period.
//
// Callers never wait for the disk: `offer` either queues the line or, when the queue is
// full, drops and counts it. The count is reported to the general logger on a tick, at
// most once per drop-report interval, as one line with the number dropped since the last
// report. The day file is chosen again for every line, so a line written after local
// midnight goes to the new day's file whatever the entry's own time.
//
// Thread-safe: any thread may `offer`; the writer thread alone touches the file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillop::log {

struct LogWriterOptions {
  std::filesystem::path logs_dir{};
  std::size_t capacity = 1024;
  std::size_t buffer_size = 8192;
  std::chrono::milliseconds flush_period{200};
  std::chrono::milliseconds drop_report_interval{60'000};
  // The local date, "YYYY-MM-DD", that names the day file; the local clock by default.
  std::function<std::string()> local_day{};
};

enum class Offer { accepted, dropped, closed };

// "unified-" + day + ".log" inside `logs_dir`.
std::filesystem::path day_file_path(std::filesystem::path const& logs_dir, std::string_view day);

// Today's local date as "YYYY-MM-DD".
std::string local_day_now();

class LogWriter {
 public:
  // Starts the writer thread.
  explicit LogWriter(LogWriterOptions options);
  // Closes the queue, writes what is still queued, flushes and joins.
  ~LogWriter();
  LogWriter(LogWriter const&) = delete;
  LogWriter& operator=(LogWriter const&) = delete;

  // Queues `line` (which ends with its line feed) without waiting.
  Offer offer(std::string line);

  // Closes the queue, lets the writer finish what is queued and waits for it. Later
  // offers answer `closed`. Idempotent.
  void close();

  // Lines dropped and not yet reported.
  std::uint64_t unreported_drops() const;

 private:
  void run();
  void tick();
  void write_line(std::string const& line);
  // Writes the buffer out and empties it; 0 or the error number.
  int flush_buffer();
  void close_file();

  // Constant after construction.
  LogWriterOptions const options_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> queue_;
  bool closed_ = false;
  bool writer_waiting_ = false;

  std::atomic<std::uint64_t> dropped_{0};

  // Touched by the writer thread only.
  int fd_ = -1;
  std::filesystem::path current_path_;
  std::string buffer_;
  std::int64_t last_drop_report_ms_ = 0;

  std::jthread thread_;
};

}  // namespace quillop::log
