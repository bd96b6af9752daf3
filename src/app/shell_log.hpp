#pragma once

// How the application shell writes a log line: one level and one message that starts with
// its component tag ("[App] ", "[app-lock] ", "[boot] " ...), through the unified log.

#include "infra/log_entry.hpp"

#include <string_view>

namespace quillop::app {

using LogLevel = logger::LogLevel;

void log_line(LogLevel level, std::string_view message);

}  // namespace quillop::app
