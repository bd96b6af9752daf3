#include "sidecar/health.hpp"

#include "log/logger.hpp"
#include "net/loopback_http.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>
#include <optional>

namespace quillop::sidecar::health {

using log::LogLevel;

std::chrono::nanoseconds health_pause_after(Timings const& t, int attempt) {
  int doublings = std::min(attempt - 1, 10);
  auto pause = t.health_first_pause * (int64_t{1} << doublings);
  return std::min(pause, t.health_max_pause);
}

std::expected<void, std::string> wait_for_health(runtime::Clock& clock, Timings const& t,
                                                 uint16_t port, LivenessProbe probe) {
  for (int attempt = 1; attempt <= t.health_attempts; ++attempt) {
    if (attempt % t.health_probe_every == 0 && probe && !probe())
      return std::unexpected(fmt::format(
          "Sidecar process exited during health check on port {} (detected at attempt {})", port,
          attempt));
    if (net::loopback_http::tcp_connect(port, t.health_connect_timeout)) {
      log::unified_log(
          LogLevel::info,
          fmt::format("[sidecar] TCP health check passed after {} attempts on port {}", attempt,
                      port));
      return {};
    }
    if (attempt < t.health_attempts) clock.block_for(clock_duration(health_pause_after(t, attempt)));
  }
  return std::unexpected(fmt::format("Sidecar failed TCP health check after {} attempts on port {}",
                                     t.health_attempts, port));
}

std::expected<void, std::string> wait_for_readiness(runtime::Clock& clock, Timings const& t,
                                                    uint16_t port, uint64_t limit_seconds) {
  auto const deadline = clock.now() + std::chrono::seconds(limit_seconds);
  std::optional<std::string> last_phase;
  while (clock.now() < deadline) {
    auto answer = net::loopback_http::request("GET", port, "/health/ready", t.http_request_timeout);
    if (!answer) {
      clock.block_for(clock_duration(t.readiness_poll));
      continue;
    }
    if (answer->status == 404 || (answer->status >= 200 && answer->status <= 299)) return {};
    std::string const& body = answer->body;
    if (body.find("\"state\":\"failed\"") != std::string::npos)
      return std::unexpected("sidecar deferred init failed: " + body);
    constexpr std::string_view phase_key = "\"phase\":\"";
    if (auto at = body.find(phase_key); at != std::string::npos) {
      auto start = at + phase_key.size();
      if (auto end = body.find('"', start); end != std::string::npos)
        last_phase = body.substr(start, end - start);
    }
    clock.block_for(clock_duration(t.readiness_poll));
  }
  std::string text = fmt::format("sidecar /health/ready timed out after {}s", limit_seconds);
  if (last_phase) text += fmt::format(" (last phase: {})", *last_phase);
  return std::unexpected(text);
}

bool check_sidecar_http_health(Timings const& t, uint16_t port) {
  auto answer = net::loopback_http::request("GET", port, "/health", t.http_request_timeout);
  if (!answer) {
    log::unified_log(
        LogLevel::warn,
        fmt::format("[sidecar] HTTP health check failed on port {}: {}", port, answer.error()));
    return false;
  }
  return answer->status >= 200 && answer->status <= 299;
}

}  // namespace quillop::sidecar::health
