#pragma once
// The three checks that decide whether a sidecar can be used: the TCP wait right after a
// spawn (watching that the process stays alive), the readiness poll of "/health/ready",
// and one "/health" request. All are coroutines that hold no thread while they wait: the
// connections are `net::tcp_probe` and `net::HttpClient` exchanges, the pauses sleeps on the
// given clock. Never await them while holding the registry lock. The HTTP checks talk to
// 127.0.0.1 directly, whatever proxy the application has configured. A blocking job runs one
// through `run_and_wait` (sidecar/blocking_wait.hpp).
//
// Requires: `http` and `clock` outlive the awaited call.
#include "sidecar/timings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace quillop::net {
class HttpClient;
}

namespace quillop::runtime {
class Clock;
}

namespace quillop::sidecar::health {

// Answers true while the sidecar's process is alive. Called on a runtime worker: it may
// take the registry lock for a look-up, nothing longer.
using LivenessProbe = std::function<bool()>;

// The pause after the n-th failed connection: the first pause doubling, capped at the
// largest (50 ms and 500 ms by default).
std::chrono::nanoseconds health_pause_after(Timings const& timings, int attempt);

// How a TCP health wait ended when a connection was made.
enum class HealthOutcome {
  up,         // the listener is the child's (or no group was given to check)
  port_held,  // another process listens on the port: the child never got it
};

// Up to `health_attempts` connection attempts (600 by default), pausing on `clock` between
// them; the probe runs before every `health_probe_every`-th one. With `listener_group` (the
// spawned child's process group) a connection counts only once the listening socket is
// held by a process of that group; one held by any other process ends the wait as
// `port_held`, so the start can move on to the next port.
boost::asio::awaitable<std::expected<HealthOutcome, std::string>> wait_for_health(
    runtime::Clock& clock, Timings const& timings, uint16_t port, LivenessProbe probe = {},
    int listener_group = 0);

// Polls "/health/ready" until 2xx or 404 (ready), a body with "state":"failed", or
// `limit_seconds` pass on `clock`.
boost::asio::awaitable<std::expected<void, std::string>> wait_for_readiness(
    net::HttpClient& http, runtime::Clock& clock, Timings const& timings, uint16_t port,
    uint64_t limit_seconds);

// One GET "/health": true for 2xx. A failed request is logged at warn level.
boost::asio::awaitable<bool> check_sidecar_http_health(net::HttpClient& http,
                                                       Timings const& timings, uint16_t port);

}  // namespace quillop::sidecar::health
