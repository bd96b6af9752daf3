#include "app/shell_log.hpp"

#include "infra/logger.hpp"

#include <string>

namespace quillop::app {

void log_line(LogLevel level, std::string_view message) { logger::unified_log(level, std::string(message)); }

}  // namespace quillop::app
