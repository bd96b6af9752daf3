/*
 * Moves finished log lines from many threads into one file per local day. Callers append to a
 * queue under a mutex; the writer thread swaps the whole queue for an empty batch and does its
 * file work with the mutex released, so a slow disk does not hold callers up. Lines then gather in
 * a buffer that is written out when it fills, on a tick, when the day changes and at the end.
 * Closing refuses new lines first and then drains the rest.
 */
#include "log/log_writer.hpp"

#include "log/log_entry.hpp"
#include "log/logger.hpp"
#include "base/os_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace quillop::log {

namespace {

std::int64_t wall_clock_ms() {
  auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 counts as 0.
  return ms < 0 ? 0 : ms;
}

// Writes all of `data`, retrying on interruption; returns 0 or the error number.
int write_fully(int fd, char const* data, std::size_t size) {
  while (size > 0) {
    ssize_t const written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

std::filesystem::path day_file_path(std::filesystem::path const& logs_dir, std::string_view day) {
  return logs_dir / fmt::format("unified-{}.log", day);
}

std::string local_day_now() {
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

LogWriter::LogWriter(LogWriterOptions options) : options_(std::move(options)) {
  // The writer's batch reserves the same capacity and the two are swapped, so a push made under
  // the lock does not have to grow the queue.
  queue_.reserve(options_.capacity);
  thread_ = std::jthread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "quillop-log");
}

LogWriter::~LogWriter() {
  close();
}

Offer LogWriter::offer(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::closed;
    if (queue_.size() >= options_.capacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return Offer::dropped;
    }
    queue_.push_back(std::move(line));
    // A line waits in the queue for the writer's next tick, as it would wait in the write
    // buffer: waking the writer for each line would cost every caller a thread wake-up and
    // bring the line no sooner to the disk. Only a queue filling up wakes it early.
    if (writer_waiting_ && queue_.size() >= std::max<std::size_t>(1, options_.capacity / 2)) {
      // Cleared under the lock, so one caller alone sends the early wake-up and those after it
      // skip the call.
      writer_waiting_ = false;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
  return Offer::accepted;
}

void LogWriter::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex: the writer either sees it before it starts to wait or is already
    // waiting and gets the notification.
    closed_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t LogWriter::unreported_drops() const {
  return dropped_.load(std::memory_order_relaxed);
}

// Ends only when the queue is found empty after closing; since later offers are refused, no
// accepted line is left behind.
void LogWriter::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> batch;
  batch.reserve(options_.capacity);
  auto next_tick = Clock::now();  // the first tick fires at once
  std::unique_lock lock(mutex_);
  while (true) {
    if (Clock::now() >= next_tick) {
      // What is queued goes into the buffer first, so that the tick's flush writes it.
      batch.swap(queue_);
      lock.unlock();
      for (auto const& line : batch) write_line(line);
      batch.clear();
      tick();
      // Counted from the end of the tick, so slow writes do not pile up overdue ticks.
      next_tick = Clock::now() + options_.flush_period;
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      if (closed_) break;
      writer_waiting_ = true;
      // A tick, an early wake-up, closing or a spurious wake-up all lead back to the top, where
      // the state is checked again.
      wake_.wait_until(lock, next_tick);
      writer_waiting_ = false;
      continue;
    }
    batch.swap(queue_);
    lock.unlock();
    for (auto const& line : batch) write_line(line);
    batch.clear();
    lock.lock();
  }
  lock.unlock();
  (void)flush_buffer();
  close_file();
}

// Takes the drop count in one exchange, so drops made meanwhile start a new count. If the last
// report is too recent, the number is added back, not stored, to keep those newer drops: 5 taken
// and 3 new make 8.
void LogWriter::tick() {
  (void)flush_buffer();
  std::uint64_t const count = dropped_.exchange(0, std::memory_order_relaxed);
  if (count == 0) return;
  std::int64_t const now = wall_clock_ms();
  std::int64_t const since = now - last_drop_report_ms_;
  if ((since < 0 ? 0 : since) < options_.drop_report_interval.count()) {
    dropped_.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  last_drop_report_ms_ = now;
  // Sent to the general logger, since a line offered to this saturated queue could itself be
  // dropped.
  general_log(LogLevel::warn, fmt::format("[unified-logger] dropped {} log entries (writer queue saturated)", count));
}

void LogWriter::write_line(std::string const& line) {
  std::string const day = options_.local_day ? options_.local_day() : local_day_now();
  auto path = day_file_path(options_.logs_dir, day);
  // Also true after a failed open, so the next line tries again.
  if (fd_ < 0 || path != current_path_) {
    std::error_code error;
    if (!std::filesystem::exists(options_.logs_dir, error)) {
      std::filesystem::create_directories(options_.logs_dir, error);
      if (error) {
        general_log(LogLevel::error, "Failed to create logs directory: " + base::os_error_text(error));
        return;
      }
    }
    (void)flush_buffer();
    // What was buffered belongs to the file still open, so it is flushed before the descriptor
    // changes.
    close_file();
    current_path_ = std::move(path);
    fd_ = ::open(current_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    buffer_.clear();
    buffer_.reserve(options_.buffer_size);
  }
  // With 8192 bytes, a 200-byte line arriving at 8000 buffered flushes first and is then buffered.
  // A 9000-byte line is written directly, after the flush, which keeps the lines in order.
  if (buffer_.size() + line.size() <= options_.buffer_size) {
    buffer_ += line;
    return;
  }
  int error = flush_buffer();
  if (error == 0 && line.size() < options_.buffer_size) {
    buffer_ += line;
    return;
  }
  if (error == 0) error = write_fully(fd_, line.data(), line.size());
  if (error != 0)
    general_log(LogLevel::error, "Failed to write to log file: " + base::os_error_text(error));
}

int LogWriter::flush_buffer() {
  int error = 0;
  if (fd_ >= 0 && !buffer_.empty()) error = write_fully(fd_, buffer_.data(), buffer_.size());
  // Emptied even after a failure, so the buffer cannot outgrow its bound and a partly written text
  // is not written twice.
  buffer_.clear();
  return error;
}

void LogWriter::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quillop::log
