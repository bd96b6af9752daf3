/*
 * Turns window settings and the clock's reading into in-window answers, start times and stored
 * windows for the maintenance tasks. The batch and evolution functions share window_contains,
 * local_minute and zone_named, but differ in their fallback bounds and in how they pick a zone.
 * The batch side looks at the settings alone, so apply_heartbeat_timezone_fallback has to run on
 * those settings beforehand if the heartbeat's zone is to count; the evolution side consults the
 * heartbeat itself. A zone name that does not load gives the time calculations a fallback answer
 * rather than an error.
 */
#include "memory_auto_update/windows.hpp"

#include <algorithm>
#include <chrono>
#include <expected>

#include "log/logger.hpp"
#include "time/rfc3339.hpp"
#include "time/time_zone.hpp"

namespace quillop::memory_auto_update {

namespace {

using agent_config::HeartbeatConfig;
using agent_config::MemoryAutoUpdateConfig;

// Bounds that do not read fall back differently: the batch to a short night window, the
// evolution tasks to the default window.
constexpr std::uint32_t kBatchStartFallback = 0;
constexpr std::uint32_t kBatchEndFallback = 6 * 60;
constexpr std::uint32_t kEvolutionStartFallback = 21 * 60;
constexpr std::uint32_t kEvolutionEndFallback = 9 * 60;

constexpr std::chrono::seconds kSoonStart{10};
constexpr std::chrono::seconds kAmbiguousStart{60};
constexpr std::chrono::seconds kOneDay{86'400};
constexpr std::uint32_t kShortestEvolutionInterval = 5;

// An overnight window is two pieces joined, hence the "or" in its test: with 1260 and 540 (21:00
// to 09:00), minute 1380 passes the first half, 480 the second, and 540 neither.
bool window_contains(std::uint32_t start, std::uint32_t end, std::uint32_t minute) {
  if (start < end) return start <= minute && minute < end;
  if (start > end) return minute >= start || minute < end;
  return false;
}

time::Instant clock_now(runtime::Clock const& clock) { return time::Instant(clock.system_now()); }

std::chrono::local_days local_date(time::TimeZone const& zone, time::Instant instant) {
  return std::chrono::floor<std::chrono::days>(zone.to_local(instant).local);
}

// Minutes after local midnight, seconds dropped.
std::uint32_t local_minute(time::TimeZone const& zone, time::Instant instant) {
  // Works from the wall-clock reading, so on a day with a clock change the result is what a local
  // clock shows, not the time elapsed since midnight; 13:45:59 gives 825.
  auto const local = zone.to_local(instant).local;
  auto const since_midnight = local - std::chrono::floor<std::chrono::days>(local);
  return static_cast<std::uint32_t>(std::chrono::floor<std::chrono::minutes>(since_midnight).count());
}

// Returns a reference, either into `settings` or to a static string that lives until the program
// ends, so whoever keeps it must keep `settings` alive and unchanged too.
std::string const& batch_zone_name(MemoryAutoUpdateConfig const& settings) {
  static std::string const fallback(kFallbackZone);
  return settings.update_window_timezone ? *settings.update_window_timezone : fallback;
}

std::string evolution_zone_name(std::optional<MemoryAutoUpdateConfig> const& settings,
                                std::optional<HeartbeatConfig> const& heartbeat) {
  if (settings && settings->update_window_timezone) return *settings->update_window_timezone;
  if (heartbeat && heartbeat->active_hours) return heartbeat->active_hours->timezone;
  return std::string(kFallbackZone);
}

std::expected<time::TimeZone, time::ZoneError> zone_named(std::string const& name) {
  return time::TimeZone::load(name);
}

}  // namespace

void apply_heartbeat_timezone_fallback(MemoryAutoUpdateConfig& settings, std::optional<HeartbeatConfig> const& heartbeat) {
  if (settings.update_window_timezone) return;
  if (heartbeat && heartbeat->active_hours) settings.update_window_timezone = heartbeat->active_hours->timezone;
}

bool is_in_update_window(MemoryAutoUpdateConfig const& settings, runtime::Clock const& clock) {
  auto const& name = batch_zone_name(settings);
  auto const zone = zone_named(name);
  if (!zone) {
    log::unified_log(log::LogLevel::warn, "[memory-auto-update] invalid timezone '" + name + "', assuming in-window");
    return true;
  }
  auto const start = parse_hhmm(settings.update_window_start).value_or(kBatchStartFallback);
  auto const end = parse_hhmm(settings.update_window_end).value_or(kBatchEndFallback);
  return window_contains(start, end, local_minute(*zone, clock_now(clock)));
}

time::Instant next_scan_start_at(MemoryAutoUpdateConfig const& settings, runtime::Clock const& clock) {
  auto const now = clock_now(clock);
  auto const zone = zone_named(batch_zone_name(settings));
  if (!zone) return now + kSoonStart;
  auto const start = parse_hhmm(settings.update_window_start).value_or(kBatchStartFallback);
  auto const end = parse_hhmm(settings.update_window_end).value_or(kBatchEndFallback);
  // Tested before today's start is looked up, because inside the window that start may already be
  // past: at 02:00 in a 00:00 to 06:00 window the answer is ten seconds from now, not the next
  // midnight. A window with equal ends contains nothing and goes on to the lookup.
  if (window_contains(start, end, local_minute(*zone, now))) return now + kSoonStart;
  auto const today_start = local_date(*zone, now) + std::chrono::minutes(start);
  auto const found = zone->lookup(std::chrono::local_seconds(today_start));
  // A skipped or repeated reading does not name one single instant, so `pre` is used for the
  // unique kind alone.
  if (found.kind != time::CivilKind::unique) return now + kAmbiguousStart;
  time::Instant const at(found.pre);
  // With a 00:00 start and a local time of 10:00, today's start is past, so a fixed day is added
  // to the instant without a second zone lookup.
  return at > now ? at : at + kOneDay;
}

task_center::RecurringWindow recurring_window(MemoryAutoUpdateConfig const& settings) {
  return task_center::RecurringWindow{
      .timezone = batch_zone_name(settings), .start = settings.update_window_start, .end = settings.update_window_end};
}

std::string first_start_at(std::uint32_t interval_minutes, std::optional<MemoryAutoUpdateConfig> const& settings,
                           std::optional<HeartbeatConfig> const& heartbeat, runtime::Clock const& clock) {
  // The interval is added before the window test, so the time one interval ahead has to fit the
  // window, not the present moment. An interval of 0 counts as 5 minutes.
  auto const base = clock_now(clock) + std::chrono::minutes(std::max(interval_minutes, kShortestEvolutionInterval));
  auto const name = evolution_zone_name(settings, heartbeat);
  auto const zone = zone_named(name);
  if (!zone) {
    log::unified_log(log::LogLevel::warn,
                     "[memory-evolution] invalid timezone '" + name + "'; using unaligned first start");
    return format_start_at(base);
  }
  MemoryAutoUpdateConfig const window = settings.value_or(MemoryAutoUpdateConfig{});
  auto const start = parse_hhmm(window.update_window_start).value_or(kEvolutionStartFallback);
  auto const end = parse_hhmm(window.update_window_end).value_or(kEvolutionEndFallback);
  auto const minute = local_minute(*zone, base);
  if (window_contains(start, end, minute)) return format_start_at(base);
  // Outside an overnight window the next start is later the same local day; outside a day
  // window it is today's start when still ahead, else tomorrow's.
  auto date = local_date(*zone, base);
  // For 21:00 to 09:00, being outside leaves minutes 540 to 1259, which all precede the start, so
  // the date stands. For 09:00 to 17:00, a base of 08:00 keeps today and 18:00 moves to tomorrow.
  // Equal ends are treated like a day window.
  if (start <= end && minute >= start) date += std::chrono::days(1);
  // A skipped start moves forward a minute at a time (two hours at most), a repeated one
  // takes its first pass: the cron core's rule for local times.
  auto const target = cron_task::local_time_to_utc(*zone, std::chrono::year_month_day(date), start);
  // Keeps the answer from preceding `base`: when the local start has no instant, or one that is
  // not later, `base` is used even though it lies outside the window.
  if (!target || *target <= base) return format_start_at(base);
  return format_start_at(*target);
}

task_center::RecurringWindow evolution_recurring_window(std::optional<MemoryAutoUpdateConfig> const& settings,
                                                        std::optional<HeartbeatConfig> const& heartbeat) {
  MemoryAutoUpdateConfig const window = settings.value_or(MemoryAutoUpdateConfig{});
  return task_center::RecurringWindow{.timezone = evolution_zone_name(settings, heartbeat),
                                      .start = window.update_window_start,
                                      .end = window.update_window_end};
}

std::string format_start_at(time::Instant instant) {
  return time::format_rfc3339_utc(instant, time::UtcDesignator::numeric);
}

}  // namespace quillop::memory_auto_update
