/*
 * Formats a duration with integer arithmetic alone, so no digit is lost to rounding.
 */
#include "sidecar/duration_text.hpp"

#include <fmt/format.h>

namespace quillop::sidecar {

std::string format_duration(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  // Negative durations are shown as 0ns.
  if (ns < 0) ns = 0;
  struct Unit {
    int64_t size;
    char const* name;
  };
  static constexpr Unit units[] = {
      {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (auto const& unit : units) {
    if (ns < unit.size && unit.size != 1) continue;
    int64_t whole = ns / unit.size;
    int64_t fraction = ns % unit.size;
    if (fraction == 0) return fmt::format("{}{}", whole, unit.name);
    // Adding the unit's size keeps the leading zeros: for 1,050,000 ns the fraction 50,000 becomes
    // 1050000, then "050000", and trimmed "05", giving 1.05ms.
    std::string digits = fmt::format("{}", fraction + unit.size).substr(1);  // zero-padded
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, unit.name);
  }
  return "0ns";
}

}  // namespace quillop::sidecar
