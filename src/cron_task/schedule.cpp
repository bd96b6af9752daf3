/*
 * Works out when an interval run should happen next, moving between instants and the wall clock of
 * a zone. `resolve_missed_interval_target` picks between the planned target, a short delay, a
 * window start and a point of the interval grid; the grid is its answer whenever the window or a
 * local time cannot be used. The current time is a parameter and no state is kept between calls.
 * Arithmetic that would overflow yields an empty result, which the callers turn into a fallback.
 */
#include "cron_task/schedule.hpp"

#include "cron_task/cron_expression.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quillop::cron_task {

namespace {

using Seconds = std::chrono::seconds;

constexpr std::int64_t nanos_per_second = 1'000'000'000;

// `base` moved by whole seconds; nothing when the sum lies past the range of an Instant,
// which is seen before it wraps.
std::optional<time::Instant> add_seconds(time::Instant base, std::int64_t seconds) {
  std::int64_t const base_nanos = base.time_since_epoch().count();
  std::int64_t offset_nanos = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(seconds, nanos_per_second, &offset_nanos)) return std::nullopt;
  if (__builtin_add_overflow(base_nanos, offset_nanos, &sum)) return std::nullopt;
  return time::Instant{std::chrono::nanoseconds{sum}};
}

// Whole seconds in 64 bits reach much further than nanoseconds in 64 bits, about 292 years either
// side of 1970, so even this conversion can come back empty.
std::optional<time::Instant> to_instant(std::chrono::sys_seconds seconds) {
  return add_seconds(time::Instant{}, seconds.time_since_epoch().count());
}

// The first instant of a local time that exists once, or the first pass of one that exists
// twice; nothing for one the clock skips.
std::optional<time::Instant> first_instant(time::TimeZone const& zone,
                                           std::chrono::local_seconds local) {
  time::CivilLookup const found = zone.lookup(local);
  if (found.kind == time::CivilKind::skipped) return std::nullopt;
  return to_instant(found.pre);
}

// `later` - `earlier` in whole seconds, the fraction dropped; taken apart into seconds and
// nanoseconds because the difference of two far instants does not fit a count of nanoseconds.
std::int64_t whole_seconds_between(time::Instant earlier, time::Instant later) {
  // `floor` rounds down before the epoch too, so the nanosecond part lies between 0 and
  // 999,999,999 for every instant.
  auto const split = [](time::Instant instant) {
    auto const seconds = std::chrono::floor<Seconds>(instant);
    return std::pair{seconds.time_since_epoch().count(), (instant - seconds).count()};
  };
  auto const [later_seconds, later_nanos] = split(later);
  auto const [earlier_seconds, earlier_nanos] = split(earlier);
  std::int64_t seconds = later_seconds - earlier_seconds;
  std::int64_t const nanos = later_nanos - earlier_nanos;
  // The two parts can differ in sign, and the count then moves one towards zero. From 1.9 s to 3.2
  // s the seconds differ by 2 and the nanoseconds are negative, giving 1 for a true 1.3; the other
  // way round, -2 becomes -1.
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds;
}

// The first point of the target's grid after `now`; `now` + step when that point lies past
// the instants we can hold, and the last of them when even that does.
time::Instant next_grid_point(time::Instant target, std::int64_t interval_seconds,
                              time::Instant now) {
  // At least 1, so the division below has no zero divisor and the result moves forward.
  std::int64_t const step = std::max<std::int64_t>(interval_seconds, 1);
  std::int64_t const elapsed = std::max<std::int64_t>(whole_seconds_between(target, now), 0);
  std::int64_t offset = 0;
  // The added 1 makes the point lie strictly after `now`. With a step of 600 s, 1500 s elapsed
  // give 1500 / 600 + 1 = 3 steps, or 1800 s; exactly 1200 s elapsed also give 1800 s.
  if (!__builtin_mul_overflow(elapsed / step + 1, step, &offset)) {
    if (auto grid = add_seconds(target, offset)) return *grid;
  }
  if (auto later = add_seconds(now, step)) return *later;
  return time::Instant::max();
}

}  // namespace

// The result lies between 0 and 1439: "07:30" gives 450, while "24:00" is refused.
std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
  auto const colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto const hour = read_unsigned_decimal(text.substr(0, colon));
  auto const minute = read_unsigned_decimal(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute >= 60) return std::nullopt;
  return *hour * 60 + *minute;
}

std::optional<time::Instant> local_time_to_utc(time::TimeZone const& zone,
                                               std::chrono::year_month_day date,
                                               std::uint32_t minute_of_day) {
  if (!date.ok()) return std::nullopt;
  std::chrono::local_seconds const local =
      std::chrono::local_days{date} +
      std::chrono::minutes{static_cast<std::int64_t>(minute_of_day)};
  constexpr int longest_skip_minutes = 120;
  // Where the clock jumps from 02:00 to 03:00, 02:30 is tried minute by minute until 30 extra
  // minutes reach 03:00.
  for (int extra = 0; extra <= longest_skip_minutes; ++extra) {
    if (auto found = first_instant(zone, local + std::chrono::minutes{extra})) return found;
  }
  return std::nullopt;
}

time::Instant resolve_missed_interval_target(
    time::Instant target, std::int64_t interval_seconds, time::Instant now,
    std::optional<task_center::RecurringWindow> const& window, std::int64_t minimum_delay_seconds) {
  // A target equal to `now` counts as due and goes on to be moved.
  if (target > now) return target;
  auto const grid = [&] { return next_grid_point(target, interval_seconds, now); };
  if (!window) return grid();
  auto const start = parse_hhmm(window->start);
  auto const end = parse_hhmm(window->end);
  if (!start || !end || *start == *end) return grid();
  auto const loaded = time::TimeZone::load(window->timezone);
  if (!loaded) return grid();
  time::TimeZone const& zone = *loaded;

  auto const local_now = std::chrono::floor<Seconds>(zone.to_local(now).local);
  auto const local_day = std::chrono::floor<std::chrono::days>(local_now);
  std::chrono::year_month_day const today{local_day};
  std::chrono::year_month_day const tomorrow{local_day + std::chrono::days{1}};
  auto const minute_now = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::minutes>(local_now - local_day).count());
  // A delay that overflows becomes the last instant, which is not before any window end, so the
  // choice falls to a window start.
  time::Instant const earliest = add_seconds(now, std::max<std::int64_t>(minimum_delay_seconds, 1))
                                     .value_or(time::Instant::max());

  std::optional<std::chrono::year_month_day> ends_on;
  // The start belongs to the window and the end does not. A window of 22:00 to 06:00 crosses
  // midnight: at 23:30 it ends tomorrow, at 02:00 it ends today, and at noon `ends_on` stays
  // empty.
  if (*start < *end) {
    if (*start <= minute_now && minute_now < *end) ends_on = today;
  } else if (minute_now >= *start) {
    ends_on = tomorrow;
  } else if (minute_now < *end) {
    ends_on = today;
  }
  if (ends_on) {
    auto const window_end = local_time_to_utc(zone, *ends_on, *end);
    if (!window_end) return grid();
    // With a window until 17:00 and a delay of 300 s, a run due at 16:58 would land on 17:03, so
    // it goes on to the next start.
    if (earliest < *window_end) return earliest;
  }

  std::chrono::year_month_day const start_day = minute_now < *start ? today : tomorrow;
  auto const next_start = local_time_to_utc(zone, start_day, *start);
  if (!next_start) return grid();
  // Today's start can already be past when the clock goes back. At 01:10 in the second pass of a
  // repeated hour, a start of 01:30 resolves to its first pass, 40 minutes ago, so the day after
  // is used.
  if (*next_start > now) return *next_start;
  auto const following_start = local_time_to_utc(
      zone, std::chrono::year_month_day{std::chrono::sys_days{start_day} + std::chrono::days{1}},
      *start);
  if (!following_start) return grid();
  return *following_start;
}

}  // namespace quillop::cron_task
