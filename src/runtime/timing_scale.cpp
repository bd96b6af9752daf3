/*
 * Parses a decimal with from_chars, whatever the locale, then range-checks it.
 */
#include "runtime/timing_scale.hpp"

#include <charconv>
#include <system_error>

namespace quillop::runtime {

std::optional<double> parse_timing_scale(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `!(value > 0)` also refuses "nan", which from_chars parses; "2x" fails because `end` stops at
  // the x.
  if (error != std::errc{} || end != text.data() + text.size() || !(value > 0) || value > 1000)
    return std::nullopt;
  return value;
}

}  // namespace quillop::runtime
