#include "net/timings.hpp"

#include "runtime/clock.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace quillop::net {

Timings Timings::scaled(double scale) const {
  Timings t = *this;
  for (auto* wait :
       {&t.sse_read_timeout, &t.sse_heartbeat, &t.orphan_first_retry, &t.orphan_max_retry,
        &t.price_first_refresh, &t.price_refresh_period})
    *wait = runtime::scaled(*wait, scale);
  return t;
}

std::optional<double> parse_timing_scale(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !(value > 0) || value > 1000)
    return std::nullopt;
  return value;
}

Timings timings_from_environment() {
  char const* text = std::getenv(std::string(kTimingScaleVariable).c_str());
  if (text == nullptr) return Timings{};
  if (auto scale = parse_timing_scale(text)) return Timings{}.scaled(*scale);
  return Timings{};
}

}  // namespace quillop::net
