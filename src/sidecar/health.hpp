#pragma once
// The three checks that decide whether a sidecar can be used: the TCP wait right after a
// spawn (watching that the process stays alive), the readiness poll of "/health/ready",
// and one "/health" request. All block the calling thread: run them on the blocking pool,
// never on the runtime's workers, never while holding the registry lock. The HTTP checks
// talk to 127.0.0.1 directly, whatever proxy the application has configured.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace quillop::sidecar::health {

// Answers true while the sidecar's process is alive.
using LivenessProbe = std::function<bool()>;

// The pause after the n-th failed connection: 50 ms doubling, capped at 500 ms (scaled).
std::chrono::nanoseconds health_pause_after(int attempt);

// Up to 600 connection attempts; the probe runs before every fifth one.
std::expected<void, std::string> wait_for_health(uint16_t port, LivenessProbe probe = {});

// Polls "/health/ready" until 2xx or 404 (ready), a body with "state":"failed", or
// `limit_seconds` pass.
std::expected<void, std::string> wait_for_readiness(uint16_t port, uint64_t limit_seconds);

// One GET "/health": true for 2xx. A failed request is logged at warn level.
bool check_sidecar_http_health(uint16_t port);

}  // namespace quillop::sidecar::health
