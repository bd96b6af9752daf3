#pragma once

// Cron expressions: the check and the next fire time, in an IANA zone.
//
// 5 fields are the classic notation (minute hour day-of-month month day-of-week, Sunday 0 or
// 7) and are rewritten to the 7-field notation "second minute hour day-of-month month
// day-of-week year" (Sunday 1 .. Saturday 7): "30 9 * * 1-5" becomes "0 30 9 * * 2-6 *". 6
// fields are the 7-field notation without the year. Each field takes "*", numbers, ranges
// "a-b", steps "x/n", lists "a,b"; the day fields take "?"; months and days of the week take
// English names (three letters or in full, any case). When both day fields are restricted
// (neither "*" nor "?"), a day must match both.
//
// Daylight saving: a local time fires at most once a day; one the clock skips does not fire
// that day, one the clock passes twice fires at its first pass.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "time/instant.hpp"

namespace quillop::cron_task {

// The next fire time after now, as a UTC instant on a whole second; `time_zone` absent means
// UTC. Errors, checked in this order:
//   "Invalid cron expression '{expr}': expected 5-7 fields, got {n}"
//   "Failed to parse cron expression '{expr}' (normalized: '{normalized}'): {reason}"
//   "Invalid timezone '{tz}' for cron expression"
//   "No upcoming fire time for cron expression '{expr}'"
// where {expr} is the expression exactly as given.
std::expected<time::Instant, std::string> next_cron_fire_time(std::string_view expression,
                                                              std::optional<std::string_view> time_zone);

// The same, after `after` instead of now.
std::expected<time::Instant, std::string> next_cron_fire_time_after(std::string_view expression,
                                                                    std::optional<std::string_view> time_zone,
                                                                    time::Instant after);

// The 7-field form of a 5-, 6- or 7-field expression, or the field-count error.
std::expected<std::string, std::string> normalize_cron_expression(std::string_view expression);

}  // namespace quillop::cron_task
