#pragma once

// How the application shell writes a log line: one level and one message that starts with
// its component tag ("[App] ", "[app-lock] ", "[boot] " ...). Lines go to the general logger
// that boot logging installs; lines logged before it exists are dropped.

#include <string_view>

namespace quillop::app {

enum class LogLevel { info, warn, error, debug };

void log_line(LogLevel level, std::string_view message);

}  // namespace quillop::app
