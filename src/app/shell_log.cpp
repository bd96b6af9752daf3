/*
 * Maps the shell's four levels one to one onto the framework's and passes the message on
 * unchanged, looking the logger up anew on each call, so lines start flowing once one is
 * installed.
 */
#include "app/shell_log.hpp"

#include "framework/logging.hpp"

namespace quillop::app {

void log_line(LogLevel level, std::string_view message) {
  auto* logger = framework::general_logger();
  if (!logger) return;
  switch (level) {
    case LogLevel::info: return logger->log(framework::LogLevel::info, message);
    case LogLevel::warn: return logger->log(framework::LogLevel::warn, message);
    case LogLevel::error: return logger->log(framework::LogLevel::error, message);
    case LogLevel::debug: return logger->log(framework::LogLevel::debug, message);
  }
}

}  // namespace quillop::app
