#pragma once

// The framework's logging plugin: the application's general logger. Records at or above the
// configured level go to each target as one line "[date][time][LEVEL] message" (the message's
// control characters escaped, so a record never spans lines). Targets are
// standard output (through a writer that never fails) and an append-only file.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quillop::framework {

enum class LogLevel { trace, debug, info, warn, error };

// Writes to standard output and reports every byte as written whatever standard output
// answers, so that a closed or failing standard output never fails the logging path.
class TolerantStdoutWriter {
 public:
  std::size_t write(std::string_view bytes);
  void flush();
};

struct LoggerConfig {
  LogLevel level = LogLevel::info;
  bool stdout_target = true;
  // Appended to when set; the file is opened once, at `install`.
  std::optional<std::filesystem::path> file_target;
};

// Thread-safe. Lines from several threads never interleave.
class GeneralLogger {
 public:
  // Fails with the reason when the file target cannot be opened.
  static std::unique_ptr<GeneralLogger> create(LoggerConfig config, std::string* failure_reason);
  ~GeneralLogger();

  void log(LogLevel level, std::string_view message);
  bool enabled(LogLevel level) const { return level >= config_.level; }

 private:
  explicit GeneralLogger(LoggerConfig config) : config_(std::move(config)) {}

  LoggerConfig const config_;
  std::mutex mutex_;
  TolerantStdoutWriter stdout_;
  std::FILE* file_ = nullptr;
};

// The process's general logger, once installed; records logged before that are dropped.
void install_general_logger(std::unique_ptr<GeneralLogger> logger);
GeneralLogger* general_logger();

}  // namespace quillop::framework
