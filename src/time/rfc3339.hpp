#pragma once

// RFC 3339 date-times: the reader every record uses and the text forms the records write.
//
// Read form: YYYY-MM-DD, a separator ("T", "t" or one blank), hh:mm:ss, optionally "."
// and one or more digits (digits past the ninth are dropped), then "Z", "z" or a signed
// hh:mm offset (at most 23:59). Nothing may follow. Second 60 (a leap second) is taken
// and reads as the first second of the next minute, since instants count no leap seconds.
//
// Write forms: always UTC or a numeric offset, a capital "T", whole seconds, and a
// fraction of 0, 3, 6 or 9 digits (the fewest that show the instant exactly unless the
// caller fixes the count).

#include "time/instant.hpp"

#include <chrono>
#include <cstdint>
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::time {

// Why a text is not an RFC 3339 date-time. `describe` gives the wording the messages use.
enum class Rfc3339Error {
  premature_end,      // "premature end of input": the text stops early
  trailing_input,     // "trailing input": text follows the offset
  invalid_character,  // "input contains invalid characters": a character out of place
  out_of_range,       // "input is out of range": a field out of range (February 30, hour 24)
};

std::string_view describe(Rfc3339Error error);

// A parsed date-time: the UTC second, the fraction within it and the offset it was
// written with. Seconds are not limited to the range of an Instant.
struct OffsetDateTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanosecond = 0;  // 0 to 999'999'999
  std::int32_t offset_seconds = 0;  // east of UTC
};

std::expected<OffsetDateTime, Rfc3339Error> parse_rfc3339(std::string_view text);

// As `parse_rfc3339`, as an Instant; a date-time outside the Instant range is
// `out_of_range`.
std::expected<Instant, Rfc3339Error> parse_rfc3339_instant(std::string_view text);

// A UTC date-time of any year an RFC 3339 text can name (0000 to 9999): records that keep
// dates far from now (a deadline "9999-12-31T23:59:59Z") hold this rather than an Instant,
// which ends in 2262.
struct UtcDateTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanosecond = 0;  // 0 to 999'999'999
  friend bool operator==(UtcDateTime const&, UtcDateTime const&) = default;
  friend auto operator<=>(UtcDateTime const&, UtcDateTime const&) = default;
};

// As `parse_rfc3339`, converted to UTC; every year 0000 to 9999 reads. A text whose UTC time
// falls outside those years (the first hour of year 0000 written with an offset east of
// UTC, say) is `out_of_range`, so that every value read can be written back.
std::expected<UtcDateTime, Rfc3339Error> parse_rfc3339_utc(std::string_view text);

// The system clock's current time.
UtcDateTime utc_now();

UtcDateTime utc_date_time(Instant instant);
// Nothing when the date-time lies outside the range of an Instant.
std::optional<Instant> to_instant(UtcDateTime value);

// Milliseconds since the Unix epoch, rounded toward the earlier millisecond.
std::int64_t unix_millis(UtcDateTime value);
// The date-time `millis` after the epoch; nothing outside the years 0000 to 9999.
std::optional<UtcDateTime> utc_date_time_from_unix_millis(std::int64_t millis);

// How UTC is written: "Z" or "+00:00".
enum class UtcDesignator { z, numeric };

// How many fraction digits: the fewest of 0, 3, 6, 9 that show the instant exactly, or a
// fixed count (the instant truncated toward the earlier time).
enum class FractionDigits { fewest, none, millis, micros, nanos };

// "2025-03-01T08:00:00.250Z" / "2025-03-01T08:00:00.250+00:00".
std::string format_rfc3339_utc(Instant instant, UtcDesignator designator,
                               FractionDigits fraction = FractionDigits::fewest);

// The same forms for a date-time of years 0000 to 9999.
std::string format_rfc3339_utc(UtcDateTime value, UtcDesignator designator,
                               FractionDigits fraction = FractionDigits::fewest);

// The instant as local time at `offset` east of UTC, written with that offset
// ("2025-03-01T13:30:00+05:30"). Seconds of the offset are dropped (offsets of old local
// mean times), and the local time is computed with the offset as written so the text still
// names the same instant up to that difference.
std::string format_rfc3339_with_offset(Instant instant, std::chrono::seconds offset,
                                       FractionDigits fraction = FractionDigits::fewest);

}  // namespace quillop::time
