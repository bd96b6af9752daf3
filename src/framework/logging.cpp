#include "framework/logging.hpp"

#include "log/log_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace quillop::framework {
namespace {

std::atomic<GeneralLogger*> installed_logger = nullptr;

char const* level_tag(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::size_t TolerantStdoutWriter::write(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // A failed or short write is reported as complete: logging must go on.
  return bytes.size();
}

void TolerantStdoutWriter::flush() {}

std::unique_ptr<GeneralLogger> GeneralLogger::create(LoggerConfig config, std::string* failure_reason) {
  auto logger = std::unique_ptr<GeneralLogger>(new GeneralLogger(std::move(config)));
  if (logger->config_.file_target) {
    int fd = ::open(logger->config_.file_target->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (failure_reason) *failure_reason = fmt::format("{}: {}", logger->config_.file_target->string(), std::strerror(errno));
      return nullptr;
    }
    logger->file_ = ::fdopen(fd, "a");
  }
  return logger;
}

GeneralLogger::~GeneralLogger() {
  if (file_) std::fclose(file_);
}

void GeneralLogger::log(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &local);
  // One record, one line: a message's own line breaks are escaped as in the day file.
  auto line = fmt::format("{}[{}] {}\n", stamp, level_tag(level), log::escape_log_text(message));
  std::lock_guard lock(mutex_);
  if (config_.stdout_target) stdout_.write(line);
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

void install_general_logger(std::unique_ptr<GeneralLogger> logger) {
  // Installed once for the life of the process; threads may be logging through it, so the
  // logger is never freed.
  GeneralLogger* expected = nullptr;
  if (installed_logger.compare_exchange_strong(expected, logger.get())) logger.release();
}

GeneralLogger* general_logger() { return installed_logger.load(); }

}  // namespace quillop::framework
