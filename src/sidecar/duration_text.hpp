#pragma once
// The duration notation of log lines: a decimal number in the largest of the units s, ms,
// µs, ns in which the value is at least 1, with as many fraction digits as it needs, then the
// unit (1.5s, 250ms, 0ns).
#include <chrono>
#include <string>

namespace quillop::sidecar {

std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace quillop::sidecar
