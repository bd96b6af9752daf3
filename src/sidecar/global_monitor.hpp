#pragma once
// The global sidecar monitor: an asynchronous task, started once by the setup step, that
// watches the "__global__" instance and restarts it when its process has died or when two
// HTTP health checks in a row fail while it is alive. Restarts back off while they keep
// failing. After a successful restart it rewrites the port file and emits
// "global-sidecar:restarted" with the new URL. It never starts a global sidecar that is not
// registered.
//
// A start still in its TCP health wait is left alone while its process lives and its age is
// below the whole health wait's bound: "not running yet" is not "dead".
#include "sidecar/instances.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillop::sidecar::global_monitor {

// The pause before the next cycle: the period while no restart has failed, otherwise
// min(period · 2^failures, cap).
std::chrono::nanoseconds pause_after(Timings const& timings, uint32_t restart_failures);

struct Counters {
  uint32_t restart_failures = 0;
  uint32_t health_failures = 0;
};

enum class Verdict {
  idle,        // nothing to do this cycle
  check_http,  // alive and past the grace period: ask "/health"
  restart,     // restart now
};

// What a cycle does with the status it read, before any HTTP check. Changes `counters` as
// the rules say and logs the "died during startup" line.
Verdict assess(Timings const& timings, std::optional<instances::GlobalSidecarStatus> const& status,
               std::chrono::nanoseconds age, Counters& counters);

// After an HTTP check: whether to restart. Logs the deferring line on a first failure.
bool after_http_check(uint16_t port, bool healthy, Counters& counters);

struct Dependencies {
  // Its runtime runs the blocking work, its clock the cycles and the instance's age.
  std::shared_ptr<SidecarServices> services;
  // True once the ordered shutdown or the main window's destruction path has begun.
  std::function<bool()> shutdown_requested;
  // Replaceable for tests; defaults: `health::check_sidecar_http_health` and a start of
  // "__global__" followed by the port file.
  std::function<boost::asio::awaitable<bool>(uint16_t)> http_check;
  std::function<std::expected<uint16_t, std::string>()> restart;
};

// Runs until the shutdown-once flag is seen. Its blocking work goes to the blocking pool.
boost::asio::awaitable<void> monitor_global_sidecar(Dependencies dependencies);

}  // namespace quillop::sidecar::global_monitor
