#include "sidecar/timings.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace quillop::sidecar {

using namespace std::chrono_literals;

namespace {

double scale_from_environment() {
  char const* text = std::getenv(std::string(kTimingScaleVariable).c_str());
  if (text == nullptr) return 1.0;
  double value = 0;
  std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size() || !(value > 0) || value > 1000)
    return 1.0;
  return value;
}

std::atomic<double>& scale_cell() {
  static std::atomic<double> cell{scale_from_environment()};
  return cell;
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds value, double scale) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(value.count()) * scale));
}

}  // namespace

double timing_scale() {
  return scale_cell().load(std::memory_order_relaxed);
}

void set_timing_scale(double scale) {
  if (scale > 0) scale_cell().store(scale, std::memory_order_relaxed);
}

Timings timings() {
  double const s = timing_scale();
  Timings t{};
  t.health_attempts = 600;
  t.health_connect_timeout = 100ms;
  t.health_first_pause = scaled(50ms, s);
  t.health_max_pause = scaled(500ms, s);
  t.health_probe_every = 5;
  t.http_request_timeout = 2s;
  t.readiness_poll = scaled(250ms, s);
  t.immediate_exit_pause = scaled(100ms, s);
  t.monitor_period = scaled(15s, s);
  t.monitor_max_pause = scaled(300s, s);
  t.monitor_startup_grace = scaled(45s, s);
  // Four short pauses, then 595 of the capped pause: the whole TCP health wait.
  t.monitor_start_bound = t.health_first_pause * 15 + t.health_max_pause * 595;
  t.barrier_timeout = scaled(15s, s);
  t.barrier_poll = scaled(25ms, s);
  t.barrier_log_threshold = scaled(100ms, s);
  t.update_deadline = scaled(20s, s);
  t.update_first_pause = scaled(100ms, s);
  t.update_max_pause = scaled(1000ms, s);
  return t;
}

}  // namespace quillop::sidecar
