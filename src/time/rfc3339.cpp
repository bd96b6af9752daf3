/*
 * Reads RFC 3339 text in one left-to-right pass and writes times back as text. Parsing moves a
 * Scanner field by field and yields a UTC second, a fraction and the offset; the Instant and
 * UtcDateTime readers then narrow that to the range each accepts. A time is split into a floored
 * whole second and a non-negative fraction, so dates before 1970 follow the same path. The writers
 * meet in format_local_part, which expects seconds already shifted by the offset, and append the
 * designator or offset themselves.
 */
#include "time/rfc3339.hpp"

#include <fmt/format.h>

#include <limits>

namespace quillop::time {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A cursor over the text, with the checks in the order that decides which error a
// malformed text reports.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  std::string_view rest() const { return rest_; }

  // Exactly `count` ASCII digits.
  std::expected<int, Rfc3339Error> digits(std::size_t count) {
    // Length is tested before content, so "2x" where four digits are due reports premature_end,
    // not invalid_character.
    if (rest_.size() < count) return std::unexpected(Rfc3339Error::premature_end);
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char const c = rest_[i];
      if (c < '0' || c > '9') return std::unexpected(Rfc3339Error::invalid_character);
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  std::expected<void, Rfc3339Error> literal(char expected) {
    if (rest_.empty()) return std::unexpected(Rfc3339Error::premature_end);
    if (rest_.front() != expected) return std::unexpected(Rfc3339Error::invalid_character);
    rest_.remove_prefix(1);
    return {};
  }

  std::expected<void, Rfc3339Error> one_of(std::string_view accepted) {
    if (rest_.empty()) return std::unexpected(Rfc3339Error::premature_end);
    if (accepted.find(rest_.front()) == std::string_view::npos) {
      return std::unexpected(Rfc3339Error::invalid_character);
    }
    rest_.remove_prefix(1);
    return {};
  }

  // For optional parts: a different character and the end of the text both answer false, and the
  // caller decides whether that is an error.
  bool skip(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // One or more digits read as a fraction of a second; digits past the ninth are dropped.
  std::expected<std::uint32_t, Rfc3339Error> fraction() {
    if (rest_.empty()) return std::unexpected(Rfc3339Error::premature_end);
    std::uint32_t value = 0;
    std::size_t count = 0;
    while (!rest_.empty() && rest_.front() >= '0' && rest_.front() <= '9') {
      // Nine digits at most reach 999'999'999, which fits 32 bits. Later digits are still counted
      // and consumed, so the offset is found after them.
      if (count < 9) value = value * 10 + static_cast<std::uint32_t>(rest_.front() - '0');
      ++count;
      rest_.remove_prefix(1);
    }
    if (count == 0) return std::unexpected(Rfc3339Error::invalid_character);
    // Scales a short fraction up to nanoseconds: "25" gives 25, then seven multiplications give
    // 250'000'000.
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    return value;
  }

 private:
  // The unread tail of the caller's text, which must outlive the scanner. A failed check leaves it
  // unmoved.
  std::string_view rest_;
};

// Both bounds are inclusive.
std::expected<void, Rfc3339Error> check_range(int value, int low, int high) {
  if (value < low || value > high) return std::unexpected(Rfc3339Error::out_of_range);
  return {};
}

// Answers seconds east of UTC: "+05:30" is 5 * 3600 + 30 * 60 = 19'800, and "-05:30" is the same
// negated. Text after the offset is left for the caller to refuse.
std::expected<std::int32_t, Rfc3339Error> parse_offset(Scanner& scanner) {
  if (scanner.skip('Z') || scanner.skip('z')) return 0;
  if (scanner.rest().empty()) return std::unexpected(Rfc3339Error::premature_end);
  int sign = 0;
  if (scanner.skip('+')) {
    sign = 1;
  } else if (scanner.skip('-')) {
    sign = -1;
  } else {
    return std::unexpected(Rfc3339Error::invalid_character);
  }
  auto const hours = scanner.digits(2);
  if (!hours) return std::unexpected(hours.error());
  if (auto colon = scanner.literal(':'); !colon) return std::unexpected(colon.error());
  auto const minutes = scanner.digits(2);
  if (!minutes) return std::unexpected(minutes.error());
  // Ranges are tested only after both fields are read, so "+24:0x" reports the bad character and
  // "+24:00" the range.
  if (*hours > 23 || *minutes > 59) return std::unexpected(Rfc3339Error::out_of_range);
  return sign * (*hours * 3600 + *minutes * 60);
}

// A fixed choice ignores the value. For `fewest`, the coarsest unit that divides it exactly wins:
// 250'000'000 gives 3, 1'000 gives 6, 1'500 gives 9 and zero gives none.
int fraction_digit_count(std::uint32_t nanosecond, FractionDigits fraction) {
  switch (fraction) {
    case FractionDigits::none: return 0;
    case FractionDigits::millis: return 3;
    case FractionDigits::micros: return 6;
    case FractionDigits::nanos: return 9;
    case FractionDigits::fewest: break;
  }
  if (nanosecond == 0) return 0;
  if (nanosecond % 1'000'000 == 0) return 3;
  if (nanosecond % 1'000 == 0) return 6;
  return 9;
}

// The civil date-time of `local_seconds` (seconds of the epoch, already shifted by the
// offset to be written) followed by the fraction, without the offset. Shared by the Instant
// and the UtcDateTime writers, so both spell dates alike.
std::string format_local_part(std::int64_t local_seconds, std::uint32_t nanosecond, FractionDigits fraction) {
  std::chrono::sys_seconds const second{seconds(local_seconds)};
  // Flooring keeps the time of day non-negative before the epoch: second -1 falls on day -1 and
  // leaves 86'399, so it is written as 1969-12-31T23:59:59.
  auto const day = std::chrono::floor<days>(second);
  std::chrono::year_month_day const date{day};
  std::chrono::hh_mm_ss<seconds> const time{second - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  int const digit_count = fraction_digit_count(nanosecond, fraction);
  if (digit_count > 0) {
    std::uint32_t shown = nanosecond;
    // Drops the digits not shown by truncation: 123'456'789 at three digits is divided six times
    // and leaves 123. Rounding up could carry into the second, which is already written.
    for (int i = digit_count; i < 9; ++i) shown /= 10;
    // Padded to the digit count because leading zeros carry value: 5'000'000 ns at three digits is
    // 5 and must read ".005".
    out += fmt::format(".{:0{}}", shown, digit_count);
  }
  return out;
}

// Splits by flooring, so the remainder is from 0 to 999'999'999 and the cast to unsigned holds
// even before 1970.
std::string format_local_part(std::chrono::sys_time<nanoseconds> local, FractionDigits fraction) {
  auto const second = std::chrono::floor<seconds>(local);
  return format_local_part(second.time_since_epoch().count(),
                           static_cast<std::uint32_t>((local - second).count()), fraction);
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years an RFC 3339 text can name.
constexpr std::int64_t first_utc_second = -62'167'219'200;
constexpr std::int64_t last_utc_second = 253'402'300'799;

// The whole seconds an Instant holds with any fraction.
constexpr std::int64_t instant_second_limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

// Call this before building an Instant from seconds, since that multiplies by 1'000'000'000 and
// would overflow. The limit, 9'223'372'035, stops a second short so that adding a fraction of
// 999'999'999 ns still fits.
bool fits_instant(std::int64_t unix_seconds) {
  return unix_seconds <= instant_second_limit && unix_seconds >= -instant_second_limit;
}

}  // namespace

// The last return answers for a value that is none of the enumerators.
std::string_view describe(Rfc3339Error error) {
  switch (error) {
    case Rfc3339Error::premature_end: return "premature end of input";
    case Rfc3339Error::trailing_input: return "trailing input";
    case Rfc3339Error::invalid_character: return "input contains invalid characters";
    case Rfc3339Error::out_of_range: return "input is out of range";
  }
  return "input is out of range";
}

// The first failing check decides the error, so moving a step changes what a malformed text
// reports. The result is not held to the range of an Instant or of the writable years; the callers
// below do that.
std::expected<OffsetDateTime, Rfc3339Error> parse_rfc3339(std::string_view text) {
  Scanner scanner(text);
  // Each field is range-checked as soon as it is read, so "2025-13-01Tx" reports the month.
  auto const year = scanner.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto r = scanner.literal('-'); !r) return std::unexpected(r.error());
  auto const month = scanner.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto r = check_range(*month, 1, 12); !r) return std::unexpected(r.error());
  if (auto r = scanner.literal('-'); !r) return std::unexpected(r.error());
  auto const day = scanner.digits(2);
  if (!day) return std::unexpected(day.error());
  if (auto r = check_range(*day, 1, 31); !r) return std::unexpected(r.error());
  if (auto r = scanner.one_of("Tt "); !r) return std::unexpected(r.error());
  auto const hour = scanner.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto r = check_range(*hour, 0, 23); !r) return std::unexpected(r.error());
  if (auto r = scanner.literal(':'); !r) return std::unexpected(r.error());
  auto const minute = scanner.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto r = check_range(*minute, 0, 59); !r) return std::unexpected(r.error());
  if (auto r = scanner.literal(':'); !r) return std::unexpected(r.error());
  auto const second = scanner.digits(2);
  if (!second) return std::unexpected(second.error());
  if (auto r = check_range(*second, 0, 60); !r) return std::unexpected(r.error());
  std::uint32_t nanosecond = 0;
  if (scanner.skip('.')) {
    auto const fraction = scanner.fraction();
    if (!fraction) return std::unexpected(fraction.error());
    nanosecond = *fraction;
  }
  auto const offset = parse_offset(scanner);
  if (!offset) return std::unexpected(offset.error());
  // Tested before the calendar check, so "2025-02-30T00:00:00Zx" reports trailing input rather
  // than the impossible day.
  if (!scanner.rest().empty()) return std::unexpected(Rfc3339Error::trailing_input);

  std::chrono::year_month_day const date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // The range check on the day admits 31 in every month; month lengths and leap years are settled
  // here, once all three fields are known.
  if (!date.ok()) return std::unexpected(Rfc3339Error::out_of_range);
  // Second 60 needs no special case: 23:59:60 adds up to 86'400, the next midnight.
  std::int64_t const local_seconds = std::chrono::sys_days{date}.time_since_epoch().count() * 86'400 +
                                     *hour * 3600 + *minute * 60 + *second;
  // The offset is subtracted to reach UTC: 1970-01-01T05:30:00+05:30 has 19'800 local seconds,
  // less 19'800, which is second 0.
  return OffsetDateTime{
      .unix_seconds = local_seconds - *offset,
      .nanosecond = nanosecond,
      .offset_seconds = *offset,
  };
}

std::expected<Instant, Rfc3339Error> parse_rfc3339_instant(std::string_view text) {
  auto const parsed = parse_rfc3339(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!fits_instant(parsed->unix_seconds)) return std::unexpected(Rfc3339Error::out_of_range);
  return Instant(seconds(parsed->unix_seconds)) + nanoseconds(parsed->nanosecond);
}

std::expected<UtcDateTime, Rfc3339Error> parse_rfc3339_utc(std::string_view text) {
  auto const parsed = parse_rfc3339(text);
  if (!parsed) return std::unexpected(parsed.error());
  // An offset can carry a text of year 0000 or 9999 past the years a UTC text can show;
  // refusing those keeps every held value writable.
  if (parsed->unix_seconds < first_utc_second || parsed->unix_seconds > last_utc_second) {
    return std::unexpected(Rfc3339Error::out_of_range);
  }
  return UtcDateTime{.unix_seconds = parsed->unix_seconds, .nanosecond = parsed->nanosecond};
}

UtcDateTime utc_now() { return utc_date_time(now()); }

// Floors the second so the fraction is never negative: one nanosecond before the epoch becomes
// second -1 with 999'999'999 ns.
UtcDateTime utc_date_time(Instant instant) {
  auto const second = std::chrono::floor<seconds>(instant);
  return UtcDateTime{.unix_seconds = second.time_since_epoch().count(),
                     .nanosecond = static_cast<std::uint32_t>((instant - second).count())};
}

std::optional<Instant> to_instant(UtcDateTime value) {
  if (!fits_instant(value.unix_seconds)) return std::nullopt;
  return Instant(seconds(value.unix_seconds)) + nanoseconds(value.nanosecond);
}

// Second -1 with 999'000'000 ns gives -1000 + 999 = -1.
std::int64_t unix_millis(UtcDateTime value) {
  // The fraction is never negative, so dropping its part below a millisecond floors.
  return value.unix_seconds * 1000 + static_cast<std::int64_t>(value.nanosecond / 1'000'000);
}

std::optional<UtcDateTime> utc_date_time_from_unix_millis(std::int64_t millis) {
  std::int64_t second = millis / 1000;
  std::int64_t remainder = millis % 1000;
  // Division truncates toward zero, so a negative remainder borrows one second: -1 starts as
  // second 0, remainder -1, and becomes second -1 with 999 ms.
  if (remainder < 0) {
    second -= 1;
    remainder += 1000;
  }
  if (second < first_utc_second || second > last_utc_second) return std::nullopt;
  return UtcDateTime{.unix_seconds = second, .nanosecond = static_cast<std::uint32_t>(remainder) * 1'000'000};
}

// An Instant already counts from the UTC epoch, so it is formatted unshifted and the designator
// changes only the spelling.
std::string format_rfc3339_utc(Instant instant, UtcDesignator designator, FractionDigits fraction) {
  std::string out = format_local_part(instant, fraction);
  out += designator == UtcDesignator::z ? "Z" : "+00:00";
  return out;
}

// Formats straight from the seconds without passing through an Instant, so a date such as
// 9999-12-31 can be written.
std::string format_rfc3339_utc(UtcDateTime value, UtcDesignator designator, FractionDigits fraction) {
  std::string out = format_local_part(value.unix_seconds, value.nanosecond, fraction);
  out += designator == UtcDesignator::z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339_with_offset(Instant instant, std::chrono::seconds offset,
                                       FractionDigits fraction) {
  // The cast truncates toward zero: offsets of 1'172 and -1'172 seconds become 19 and -19 minutes.
  // The same whole minutes shift the time and are printed, so the two agree.
  auto const minutes = std::chrono::duration_cast<std::chrono::minutes>(offset);
  std::string out = format_local_part(instant + minutes, fraction);
  auto const total = minutes.count();
  // Hours and minutes are taken from the magnitude and the sign is written once: -330 gives
  // "-05:30". An offset under a minute is zero here and prints "+00:00".
  auto const magnitude = total < 0 ? -total : total;
  out += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

}  // namespace quillop::time
