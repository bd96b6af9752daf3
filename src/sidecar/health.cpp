/*
 * Tests a sidecar over loopback with two polling loops and a single request. The TCP wait tries to
 * connect, asks now and then whether the process still lives, and can check which process group
 * owns the listening socket. The readiness and liveness checks share one GET helper that turns
 * transport failures into text. No state is kept between calls, so the attempt count, the deadline
 * and the last phase seen live in the coroutine's own frame.
 */
#include "sidecar/health.hpp"

#include "log/logger.hpp"
#include "sidecar/exchange.hpp"
#include "net/http_client.hpp"
#include "process/listener_owner.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>
#include <optional>

namespace quillop::sidecar::health {

using log::LogLevel;

namespace {

// One GET of `target`. A connection never made reads "error sending request: <why>", as the
// log lines and errors built from it always have.
boost::asio::awaitable<std::expected<net::Response, std::string>> get(net::HttpClient& http,
                                                                      Timings const& t,
                                                                      uint16_t port,
                                                                      std::string_view target) {
  auto request = sidecar_request("GET", port, target, runtime::clock_span(t.http_request_timeout));
  // The answer's body is limited to 1 MiB, since readiness searches it as text in memory.
  request.body_limit = 1u << 20;
  auto answer = co_await http.request(std::move(request));
  if (answer) co_return std::move(*answer);
  if (answer.error().stage == net::FailureStage::connect)
    co_return std::unexpected("error sending request: " + answer.error().message);
  co_return std::unexpected(std::move(answer.error().message));
}

}  // namespace

std::chrono::nanoseconds health_pause_after(Timings const& t, int attempt) {
  // Attempts count from 1, as 0 would give a negative shift. With a first pause of 50 ms and a cap
  // of 500 ms, attempts 1 to 4 pause 50, 100, 200 and 400 ms, and attempt 5 gets 500 instead of
  // 800. Stopping at 10 doublings keeps the factor at 1024 or less, so attempt 600 cannot
  // overflow.
  int doublings = std::min(attempt - 1, 10);
  auto pause = t.health_first_pause * (int64_t{1} << doublings);
  return std::min(pause, t.health_max_pause);
}

boost::asio::awaitable<std::expected<HealthOutcome, std::string>> wait_for_health(
    runtime::Clock& clock, Timings const& t, uint16_t port, LivenessProbe probe,
    int listener_group) {
  for (int attempt = 1; attempt <= t.health_attempts; ++attempt) {
    // The divisor must not be zero. An empty probe skips the check, and the wait then ends only by
    // a connection or by running out of attempts.
    if (attempt % t.health_probe_every == 0 && probe && !probe())
      co_return std::unexpected(fmt::format(
          "Sidecar process exited during health check on port {} (detected at attempt {})", port,
          attempt));
    bool connected =
        (co_await net::tcp_probe(port, runtime::clock_span(t.health_connect_timeout))).has_value();
    if (connected && listener_group > 0) {
      auto const owner = process::listener_owner(listener_group, port);
      // Someone listens, yet not our child: another program holds the port, and our child
      // will never get it. (A socket our child listens on is among its descriptors before
      // any connection reaches it; tables that cannot be read leave the connection to count.)
      if (owner == process::ListenerOwner::other) {
        log::unified_log(
            LogLevel::warn,
            fmt::format("[sidecar] Port {} answers from a process outside the sidecar's group; "
                        "trying another port",
                        port));
        co_return HealthOutcome::port_held;
      }
      if (owner == process::ListenerOwner::none) connected = false;  // it closed meanwhile
    }
    if (connected) {
      log::unified_log(
          LogLevel::info,
          fmt::format("[sidecar] TCP health check passed after {} attempts on port {}", attempt,
                      port));
      co_return HealthOutcome::up;
    }
    // The last attempt has no pause after it, so the failure is reported at once.
    if (attempt < t.health_attempts) co_await clock.sleep_for(runtime::clock_span(health_pause_after(t, attempt)));
  }
  co_return std::unexpected(fmt::format("Sidecar failed TCP health check after {} attempts on port {}",
                                        t.health_attempts, port));
}

boost::asio::awaitable<std::expected<void, std::string>> wait_for_readiness(
    net::HttpClient& http, runtime::Clock& clock, Timings const& t, uint16_t port,
    uint64_t limit_seconds) {
  // The deadline is checked only between polls, so a request already under way may finish after
  // it. A limit of 0 sends no request and times out immediately.
  auto const deadline = clock.now() + std::chrono::seconds(limit_seconds);
  std::optional<std::string> last_phase;
  while (clock.now() < deadline) {
    auto answer = co_await get(http, t, port, "/health/ready");
    if (!answer) {
      // A failed request counts as "not ready yet", because the server may still be starting; the
      // last phase seen is kept for the timeout text.
      co_await clock.sleep_for(runtime::clock_span(t.readiness_poll));
      continue;
    }
    if (answer->status == 404 || (answer->status >= 200 && answer->status <= 299))
      co_return std::expected<void, std::string>{};
    std::string const& body = answer->body;
    // This is a plain text search for the compact spelling, so a space after the colon would not
    // match. A reported failure ends the wait without using up the remaining time.
    if (body.find("\"state\":\"failed\"") != std::string::npos)
      co_return std::unexpected("sidecar deferred init failed: " + body);
    constexpr std::string_view phase_key = "\"phase\":\"";
    if (auto at = body.find(phase_key); at != std::string::npos) {
      // The value starts 9 characters after the match: "phase":"load" yields load. Without a
      // closing quote the earlier phase stays.
      auto start = at + phase_key.size();
      if (auto end = body.find('"', start); end != std::string::npos)
        last_phase = body.substr(start, end - start);
    }
    co_await clock.sleep_for(runtime::clock_span(t.readiness_poll));
  }
  std::string text = fmt::format("sidecar /health/ready timed out after {}s", limit_seconds);
  if (last_phase) text += fmt::format(" (last phase: {})", *last_phase);
  co_return std::unexpected(text);
}

boost::asio::awaitable<bool> check_sidecar_http_health(net::HttpClient& http, Timings const& t,
                                                       uint16_t port) {
  auto answer = co_await get(http, t, port, "/health");
  if (!answer) {
    log::unified_log(
        LogLevel::warn,
        fmt::format("[sidecar] HTTP health check failed on port {}: {}", port, answer.error()));
    co_return false;
  }
  co_return answer->status >= 200 && answer->status <= 299;
}

}  // namespace quillop::sidecar::health
