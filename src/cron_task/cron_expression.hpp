#pragma once

// The 7-field cron expression once read: one set of allowed values per field, and the
// search for the next local time that matches all of them.
//
// Fields, in order, and their values: second 0-59, minute 0-59, hour 0-23, day-of-month
// 1-31, month 1-12 (or JAN..DEC), day-of-week 1-7 (1 = Sunday, or SUN..SAT), year
// 1970-2199. Names are English, three letters or in full, any case. Each field is a list of
// "*", a value, a range "a-b" or a step "*/n", "a/n" (a to the field's last value),
// "a-b/n"; "?" (the same as "*") only in the two day fields. A day matches when both day
// fields allow it, so "0 0 0 13 * 6 *" is every Friday the 13th.
//
// The years stop at 2199: the search is bounded by them, so an expression that never
// matches again is known to after at most one look at each remaining month.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "time/instant.hpp"
#include "time/time_zone.hpp"

namespace quillop::cron_task {

inline constexpr int first_cron_year = 1970;
inline constexpr int last_cron_year = 2199;

struct CronExpression {
  std::uint64_t seconds = 0;        // bit s for second s
  std::uint64_t minutes = 0;        // bit m for minute m
  std::uint32_t hours = 0;          // bit h for hour h
  std::uint32_t days_of_month = 0;  // bit d for day d (1-31)
  std::uint16_t months = 0;         // bit m for month m (1-12)
  std::uint8_t days_of_week = 0;    // bit d for day d (1 = Sunday .. 7 = Saturday)
  std::bitset<last_cron_year - first_cron_year + 1> years;  // bit y - first_cron_year
};

// An unsigned decimal number that fits 32 bits, a leading "+" taken, nothing else around it:
// how the classic notation writes its numbers and "HH:MM" writes its two.
std::optional<std::uint32_t> read_unsigned_decimal(std::string_view text);

// The fields of an expression: the text between runs of white space (the Unicode
// White_Space property, as trimming uses). Views into `expression`.
std::vector<std::string_view> split_cron_fields(std::string_view expression);

// Reads a 7-field expression (fields separated by runs of white space). The error names the
// field and the value that is wrong ("Invalid value 61 for field minute (0-59)").
std::expected<CronExpression, std::string> parse_cron_expression(std::string_view expression);

// The first instant strictly after `after`, on a whole second, whose local time in `zone`
// matches `expression`: a local time the clock skips does not fire that day, one it passes
// twice fires at its first pass only. Nothing when no allowed year has such a time left.
std::optional<std::chrono::sys_seconds> next_fire_time_after(CronExpression const& expression,
                                                             time::TimeZone const& zone,
                                                             time::Instant after);

}  // namespace quillop::cron_task
