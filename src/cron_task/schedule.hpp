#pragma once

// The time arithmetic of interval schedules: local wall-clock times in a zone, and where a
// missed interval run goes, kept inside an optional daily window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "task_center/recurring_window.hpp"
#include "time/instant.hpp"
#include "time/time_zone.hpp"

namespace quillop::cron_task {

// "HH:MM" as minutes after midnight: split at the first ":", both sides unsigned decimal
// (a leading "+" taken, no white space), hour at most 23, minute below 60.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

// The instant of local time `minute_of_day` on `date` in `zone`: a time the clock passes
// twice gives its first pass; one the clock skips moves forward a minute at a time, up to
// 120 minutes; nothing when none of those exists.
std::optional<time::Instant> local_time_to_utc(time::TimeZone const& zone, std::chrono::year_month_day date,
                                               std::uint32_t minute_of_day);

// When an interval schedule runs once its planned `target` has come: a future target stays;
// inside the window (when it is usable: a zone name, two readable times that differ) the run
// is `now` + `minimum_delay_seconds` (at least 1 s) if that is before the window's end, else
// the next window start; without a usable window, the first point of the target's interval
// grid after `now` (missed runs are not made up).
time::Instant resolve_missed_interval_target(time::Instant target, std::int64_t interval_seconds, time::Instant now,
                                             std::optional<task_center::RecurringWindow> const& window,
                                             std::int64_t minimum_delay_seconds);

}  // namespace quillop::cron_task
