/*
 * Watches the global sidecar from one long-lived coroutine and restarts it when it has died or
 * stopped answering. Each round sleeps, reads the registry's status, lets `assess` choose between
 * waiting, an HTTP check and a restart, and runs the restart on the blocking pool. `Counters`
 * links the rounds: failed checks build up to a restart, and failed restarts lengthen the next
 * sleep through `pause_after`. The decision functions take their times and counters as arguments,
 * so they need neither a clock nor a runtime.
 */
#include "sidecar/global_monitor.hpp"

#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/duration_text.hpp"
#include "sidecar/health.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/system/system_error.hpp>

namespace quillop::sidecar::global_monitor {

using log::LogLevel;

namespace {

constexpr uint32_t kHealthFailuresBeforeRestart = 2;

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

}  // namespace

// Doubles the pause with each failed restart up to the cap. With a 10 s period and a 300 s cap,
// for example, three failures give 80 s, and five would give 320 s and are cut to 300 s.
std::chrono::nanoseconds pause_after(Timings const& t, uint32_t restart_failures) {
  if (restart_failures == 0) return t.monitor_period;
  // 2^9 · period is well past the cap already; saturate there.
  uint32_t const doublings = std::min<uint32_t>(restart_failures, 9);
  return std::min(t.monitor_period * (int64_t{1} << doublings), t.monitor_max_pause);
}

Verdict assess(Timings const& t, std::optional<instances::GlobalSidecarStatus> const& status,
               std::chrono::nanoseconds age, Counters& counters) {
  if (!status) {
    counters.health_failures = 0;
    return Verdict::idle;
  }
  // The process exists but is not yet marked running. Past `monitor_start_bound` this no longer
  // excuses it, and it is restarted as if it had died.
  bool const start_in_progress =
      !status->running && status->process_alive && age < t.monitor_start_bound;
  if (age < t.monitor_startup_grace) {
    if (status->running || start_in_progress) {
      counters.health_failures = 0;
      return Verdict::idle;
    }
    log(LogLevel::warn,
        fmt::format("[sidecar] Global sidecar on port {} died during startup (age {}), restarting",
                    status->port, format_duration(age)));
    counters.health_failures = 0;
    return Verdict::restart;
  }
  // The one verdict that leaves `health_failures` alone: failed checks have to add up across
  // rounds, and a reset here would keep the count from ever reaching the limit.
  if (status->running) return Verdict::check_http;
  if (start_in_progress) {
    counters.health_failures = 0;
    return Verdict::idle;
  }
  counters.health_failures = 0;
  return Verdict::restart;
}

// Answers whether to restart. The first failure in a row returns false and the second returns
// true, with the count left standing so that the restart's log line can show it.
bool after_http_check(uint16_t port, bool healthy, Counters& counters) {
  if (healthy) {
    counters.health_failures = 0;
    counters.restart_failures = 0;
    return false;
  }
  if (counters.health_failures < UINT32_MAX) ++counters.health_failures;
  if (counters.health_failures >= kHealthFailuresBeforeRestart) return true;
  log(LogLevel::warn,
      fmt::format("[sidecar] Global sidecar on port {} HTTP health check failed ({}/{}) — alive, "
                  "deferring restart (transient blip guard)",
                  port, counters.health_failures, kHealthFailuresBeforeRestart));
  // The sidecar is still marked running, so the backoff from earlier restarts ends and the second
  // check comes after one normal period.
  counters.restart_failures = 0;
  return false;
}

boost::asio::awaitable<void> monitor_global_sidecar(Dependencies deps) {
  // The coroutine's own shared pointer keeps the services alive; the references taken from them
  // below rely on it across every suspension.
  auto services = deps.services;
  auto& runtime = services->runtime();
  auto& clock = services->clock();
  auto const& t = services->timings();
  auto const& registry = services->registry();
  auto& host = services->host();
  if (!deps.http_check) {
    deps.http_check = [services](uint16_t port) {
      return health::check_sidecar_http_health(services->http(), services->timings(), port);
    };
  }
  if (!deps.restart) {
    deps.restart = [services]() -> std::expected<uint16_t, std::string> {
      auto port = instances::start_global_sidecar(*services);
      if (!port) return std::unexpected(port.error().text());
      return *port;
    };
  }
  log::emit_log(host, LogLevel::info, "[sidecar] Global sidecar health monitor started");
  Counters counters;
  for (;;) {
    // Sleeping comes first, so the first look happens one period after the start, and every
    // `continue` below leads back to a pause instead of a busy loop.
    co_await clock.sleep_for(runtime::clock_span(pause_after(t, counters.restart_failures)));
    if (deps.shutdown_requested()) {
      log::emit_log(host, LogLevel::info,
                       "[sidecar] Global sidecar monitor stopping (app shutdown)");
      co_return;
    }
    // An update shutdown stops sidecars on purpose, so a missing one is no failure here; old
    // counts are dropped and judging starts anew afterwards.
    if (services->update_gate().shutdown_in_progress()) {
      counters = {};
      continue;
    }
    auto status = instances::check_global_sidecar_status(registry);
    std::chrono::nanoseconds age = status ? clock.now() - status->started_at : std::chrono::milliseconds(0);
    auto verdict = assess(t, status, age, counters);
    // Beyond this point `status` holds a value, because `assess` answers idle for an empty one.
    if (verdict == Verdict::idle) continue;
    if (verdict == Verdict::check_http) {
      bool healthy = false;
      try {
        auto check = deps.http_check(status->port);
        healthy = co_await std::move(check);
      } catch (boost::system::system_error const& error) {
        // An abort means that this coroutine is being cancelled, so it must go on up; counted as a
        // failed check, it could set off a restart during teardown.
        if (error.code() == boost::asio::error::operation_aborted) throw;
        healthy = false;
      } catch (...) {
        healthy = false;
      }
      if (!after_http_check(status->port, healthy, counters)) continue;
    }
    // Asked again because the check may have taken a while. Clearing the backoff makes the next
    // sleep a normal period, after which the test at the top ends the monitor.
    if (deps.shutdown_requested()) {
      counters.restart_failures = 0;
      continue;
    }
    log(LogLevel::warn,
        fmt::format(
            "[sidecar] Global sidecar on port {} is unhealthy (alive={}, health_failures={}), "
            "auto-restarting...",
            status->port, status->running, counters.health_failures));
    {
      // The instance is looked up again under the lock, as it may have gone since the status was
      // read. The block ends before the `co_await` below: a mutex held across a suspension could
      // be unlocked on another thread.
      std::lock_guard lock(registry->mutex);
      if (auto* instance = registry->manager.find_instance(std::string(instances::kGlobalKey)))
        instance->running = false;
    }
    // Two layers of failure: an empty optional means the job itself threw, while an error inside
    // it is the start's own answer. Both lengthen the next pause.
    std::optional<std::expected<uint16_t, std::string>> outcome;
    std::string worker_error;
    try {
      auto work = runtime.spawn_blocking([restart = deps.restart] { return restart(); });
      outcome = co_await std::move(work);
    } catch (boost::system::system_error const& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
      worker_error = error.what();
    } catch (std::exception const& error) {
      worker_error = error.what();
    }
    if (!outcome) {
      if (counters.restart_failures < UINT32_MAX) ++counters.restart_failures;
      log(LogLevel::error, "[sidecar] Global sidecar restart worker failed: " + worker_error);
      continue;
    }
    if (!*outcome) {
      if (counters.restart_failures < UINT32_MAX) ++counters.restart_failures;
      if (counters.restart_failures <= 4)
        log(LogLevel::error,
            fmt::format("[sidecar] Failed to auto-restart global sidecar (attempt {}): {}",
                        counters.restart_failures, outcome->error()));
      else
        log(LogLevel::error, fmt::format("[sidecar] Failed to auto-restart global sidecar ({} "
                                         "consecutive failures, backing off): {}",
                                         counters.restart_failures, outcome->error()));
      continue;
    }
    // A success clears both counts, so the new instance starts with no failures against it and the
    // pause returns to one period.
    counters = {};
    uint16_t const port = **outcome;
    std::string url = fmt::format("http://127.0.0.1:{}", port);
    log::emit_log(
        host, LogLevel::info,
        fmt::format("[sidecar] Global sidecar auto-restarted on port {} ({})", port, url));
    // Serialized as a JSON string, so the payload carries the quotes around the URL.
    auto payload = boost::json::serialize(boost::json::string(url));
    (void)host.emit("global-sidecar:restarted", payload);
  }
}

}  // namespace quillop::sidecar::global_monitor
