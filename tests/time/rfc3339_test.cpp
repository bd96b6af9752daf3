/*
 * Drives an RFC 3339 reader and writer through tables of text and expected results. Parsing is
 * checked in three forms: the fields with the written offset kept, an Instant limited to a
 * nanosecond count, and a UtcDateTime that covers years 0000 to 9999. Formatting is checked from
 * both value types, and several tests feed the written text back into the reader so that the two
 * sides must agree. The tests share one reference instant and the at_nanos helper but no mutable
 * state, so their order does not matter.
 */
#include "time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace quillop::time;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The count is 20148 days of 86400 seconds plus 3600 for the hour. Many rows name this same
// instant with different offsets, so a wrong sign or a missed day change shows up as a different
// number.
constexpr std::int64_t march_first_0100_utc = 1740790800;  // 2025-03-01T01:00:00Z

// unix_seconds is the instant after the written offset has been taken off, while offset_seconds
// keeps the offset itself.
struct ParseCase {
  char const* input;
  std::int64_t unix_seconds;
  std::uint32_t nanosecond;
  std::int32_t offset_seconds;
};

// The offset is subtracted from the written clock time: 09:00 at +08:00 becomes 01:00 UTC with
// 28800 kept as the offset. A short fraction is scaled up to nanoseconds, so .25 is 250000000.
// Digits past the ninth are cut, not rounded: .1234567899999 stays 123456789 where rounding would
// give 123456790.
TEST(Rfc3339, reads_offsets_and_fractions_into_the_utc_instant) {
  ParseCase const cases[] = {
      {"2025-03-01T01:00:00Z", march_first_0100_utc, 0, 0},
      {"2025-03-01T09:00:00+08:00", march_first_0100_utc, 0, 8 * 3600},
      {"2025-03-01T06:30:00+05:30", march_first_0100_utc, 0, 5 * 3600 + 1800},
      {"2025-02-28T20:00:00-05:00", march_first_0100_utc, 0, -5 * 3600},
      {"2025-03-01T01:00:00-00:00", march_first_0100_utc, 0, 0},
      {"2025-03-02T00:59:00+23:59", march_first_0100_utc, 0, 23 * 3600 + 59 * 60},
      {"2025-03-01t01:00:00z", march_first_0100_utc, 0, 0},
      {"2025-03-01 01:00:00Z", march_first_0100_utc, 0, 0},
      {"2025-03-01T01:00:00.5Z", march_first_0100_utc, 500'000'000, 0},
      {"2025-03-01T01:00:00.25Z", march_first_0100_utc, 250'000'000, 0},
      {"2025-03-01T01:00:00.123Z", march_first_0100_utc, 123'000'000, 0},
      {"2025-03-01T01:00:00.000250Z", march_first_0100_utc, 250'000, 0},
      {"2025-03-01T01:00:00.000000001Z", march_first_0100_utc, 1, 0},
      {"2025-03-01T01:00:00.123456789Z", march_first_0100_utc, 123'456'789, 0},
      {"2025-03-01T01:00:00.1234567899999Z", march_first_0100_utc, 123'456'789, 0},
      {"2025-03-01T09:00:00.250+08:00", march_first_0100_utc, 250'000'000, 8 * 3600},
      // A leap second reads as the first second of the next minute.
      {"2016-12-31T23:59:60Z", 1483228800, 0, 0},
      {"2016-12-31T23:59:60.5Z", 1483228800, 500'000'000, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (auto const& c : cases) {
    auto const parsed = parse_rfc3339(c.input);
    // Stops the test on a failure, because the next lines read through parsed. The streamed
    // message is evaluated only when the assertion fails, so error() is not asked of a successful
    // result.
    ASSERT_TRUE(parsed) << c.input << ": " << describe(parsed.error());
    EXPECT_EQ(parsed->unix_seconds, c.unix_seconds) << c.input;
    EXPECT_EQ(parsed->nanosecond, c.nanosecond) << c.input;
    EXPECT_EQ(parsed->offset_seconds, c.offset_seconds) << c.input;
  }
}

struct RefusalCase {
  char const* input;
  Rfc3339Error error;
};

// Text that is right as far as it goes but stops early is premature_end, while a well-formed
// number that the calendar or clock does not have is out_of_range. A field with too few digits is
// an invalid_character, since in 2025-3-01 a hyphen stands where the second month digit belongs.
// 1900-02-29 is refused because a century year is a leap year only when 400 divides it, which is
// why 2000-02-29 is accepted above.
TEST(Rfc3339, refuses_malformed_text_with_the_fault) {
  RefusalCase const cases[] = {
      {"", Rfc3339Error::premature_end},
      {"2025-03-01", Rfc3339Error::premature_end},
      {"2025-03-01T", Rfc3339Error::premature_end},
      {"2025-03-01T01:00", Rfc3339Error::premature_end},
      {"2025-03-01T01:00:00", Rfc3339Error::premature_end},
      {"2025-03-01T01:00:00.", Rfc3339Error::premature_end},
      {"2025-03-01T01:00:00+08", Rfc3339Error::premature_end},
      {"2025-03-01T01:00:00+08:0", Rfc3339Error::premature_end},
      {"2025-03-01T01:00:00Zjunk", Rfc3339Error::trailing_input},
      {"2025-03-01T01:00:00+08:00 ", Rfc3339Error::trailing_input},
      {"2025-03-01T01:00:00.Z", Rfc3339Error::invalid_character},
      {"2025-03-01T01:00:00+0800", Rfc3339Error::invalid_character},
      {"2025-03-01T01:00:00 +00:00", Rfc3339Error::invalid_character},
      {"2025-03-01T01:00:00UTC", Rfc3339Error::invalid_character},
      {"2025-03-01X01:00:00Z", Rfc3339Error::invalid_character},
      {"2025/03/01T01:00:00Z", Rfc3339Error::invalid_character},
      {"2025-3-01T01:00:00Z", Rfc3339Error::invalid_character},
      {"25-03-01T01:00:00Z", Rfc3339Error::invalid_character},
      {" 2025-03-01T01:00:00Z", Rfc3339Error::invalid_character},
      {"2025-03-01T1:00:00Z", Rfc3339Error::invalid_character},
      {"2025-02-30T00:00:00Z", Rfc3339Error::out_of_range},
      {"2025-02-29T00:00:00Z", Rfc3339Error::out_of_range},
      {"1900-02-29T00:00:00Z", Rfc3339Error::out_of_range},
      {"2025-04-31T00:00:00Z", Rfc3339Error::out_of_range},
      {"2025-13-01T00:00:00Z", Rfc3339Error::out_of_range},
      {"2025-00-01T00:00:00Z", Rfc3339Error::out_of_range},
      {"2025-01-00T00:00:00Z", Rfc3339Error::out_of_range},
      {"2025-01-32T00:00:00Z", Rfc3339Error::out_of_range},
      {"2025-01-01T24:00:00Z", Rfc3339Error::out_of_range},
      {"2025-01-01T23:60:00Z", Rfc3339Error::out_of_range},
      {"2025-01-01T23:59:61Z", Rfc3339Error::out_of_range},
      {"2025-01-01T00:00:00+24:00", Rfc3339Error::out_of_range},
      {"2025-01-01T00:00:00-23:60", Rfc3339Error::out_of_range},
      // A field is checked when it is read, before what follows it.
      {"2025-13-01Tgarbage", Rfc3339Error::out_of_range},
  };
  for (auto const& c : cases) {
    auto const parsed = parse_rfc3339(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input << ": " << describe(parsed.error());
  }
}

// The wording is compared in full, so a change to a message has to be made here as well.
TEST(Rfc3339, describes_each_fault_in_the_messages_wording) {
  EXPECT_EQ(describe(Rfc3339Error::premature_end), "premature end of input");
  EXPECT_EQ(describe(Rfc3339Error::trailing_input), "trailing input");
  EXPECT_EQ(describe(Rfc3339Error::invalid_character), "input contains invalid characters");
  EXPECT_EQ(describe(Rfc3339Error::out_of_range), "input is out of range");
}

// A signed 64-bit count of nanoseconds from 1970 reaches from about 1677 to 2262. The years 9999
// and 1600 are well-formed but lie beyond either end, so the refusal comes from the conversion to
// Instant and not from the date fields.
TEST(Rfc3339, an_instant_outside_the_nanosecond_range_is_out_of_range) {
  auto const far = parse_rfc3339_instant("9999-12-31T23:59:59Z");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), Rfc3339Error::out_of_range);
  EXPECT_FALSE(parse_rfc3339_instant("1600-01-01T00:00:00Z"));

  auto const at = parse_rfc3339_instant("2025-03-01T09:00:00.250+08:00");
  ASSERT_TRUE(at);
  EXPECT_EQ(unix_millis(*at), 1740790800250);
  EXPECT_EQ(parse_rfc3339_instant("2025-03-01T09:00:00+08:00 ").error(), Rfc3339Error::trailing_input);
}

// A negative nanosecond part steps back over the second boundary: at_nanos(0, -1) is the last
// nanosecond of 1969. The rounding checks use that value because flooring and truncation toward
// zero differ there.
Instant at_nanos(std::int64_t unix_seconds, std::int64_t nanos) {
  return Instant(seconds(unix_seconds)) + nanoseconds(nanos);
}

struct FormatCase {
  Instant instant;
  char const* z_form;
  char const* numeric_form;
};

// With no digit count requested, the writer picks the shortest group that loses nothing. 250000000
// ns fits in three digits as .250, 250000 ns needs six as .000250, 1 ns needs nine, and a whole
// second gets no point at all.
TEST(Rfc3339, writes_the_fewest_of_zero_three_six_or_nine_fraction_digits) {
  FormatCase const cases[] = {
      {at_nanos(march_first_0100_utc, 0), "2025-03-01T01:00:00Z", "2025-03-01T01:00:00+00:00"},
      {at_nanos(march_first_0100_utc, 250'000'000), "2025-03-01T01:00:00.250Z",
       "2025-03-01T01:00:00.250+00:00"},
      {at_nanos(march_first_0100_utc, 250'000), "2025-03-01T01:00:00.000250Z",
       "2025-03-01T01:00:00.000250+00:00"},
      {at_nanos(march_first_0100_utc, 1), "2025-03-01T01:00:00.000000001Z",
       "2025-03-01T01:00:00.000000001+00:00"},
      {at_nanos(march_first_0100_utc, 123'456'789), "2025-03-01T01:00:00.123456789Z",
       "2025-03-01T01:00:00.123456789+00:00"},
      {at_nanos(0, -1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999+00:00"},
      {at_nanos(951782400, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.instant, UtcDesignator::z), c.z_form);
    EXPECT_EQ(format_rfc3339_utc(c.instant, UtcDesignator::numeric), c.numeric_form);
    // The text must read back as the exact instant, so a digit count too short for the value would
    // fail here.
    auto const read_back = parse_rfc3339_instant(c.z_form);
    ASSERT_TRUE(read_back) << c.z_form;
    EXPECT_EQ(*read_back, c.instant) << c.z_form;
  }
}

// A requested count overrides the automatic choice in both directions: .678901 is cut to .678 or
// to nothing, and nanos pads it to .678901000. Cutting moves back in time before the epoch too, so
// one nanosecond before 1970 prints as 23:59:59 in 1969.
TEST(Rfc3339, a_fixed_digit_count_truncates_toward_the_earlier_time) {
  Instant const instant = *parse_rfc3339_instant("2026-01-02T03:04:05.678901Z");
  EXPECT_EQ(format_rfc3339_utc(instant, UtcDesignator::z, FractionDigits::millis), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(format_rfc3339_utc(instant, UtcDesignator::z, FractionDigits::none), "2026-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339_utc(instant, UtcDesignator::z, FractionDigits::nanos),
            "2026-01-02T03:04:05.678901000Z");
  // With a fixed count the fraction is written even when it is zero, where the automatic form
  // would leave it out.
  Instant const whole = *parse_rfc3339_instant("2026-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339_utc(whole, UtcDesignator::z, FractionDigits::millis), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(format_rfc3339_utc(at_nanos(0, -1), UtcDesignator::z, FractionDigits::none), "1969-12-31T23:59:59Z");
}

// The clock time is shifted by the offset before it is written, which can change the date: 01:00
// UTC at -03:00 is 22:00 on 28 February. At -1800 seconds the hour part of the offset is zero, so
// the minus sign has to come from the whole offset and not from the hour.
TEST(Rfc3339, writes_local_time_with_a_numeric_offset) {
  Instant const instant = at_nanos(march_first_0100_utc, 250'000'000);
  EXPECT_EQ(format_rfc3339_with_offset(instant, seconds(5 * 3600 + 1800)), "2025-03-01T06:30:00.250+05:30");
  EXPECT_EQ(format_rfc3339_with_offset(instant, seconds(-3 * 3600)), "2025-02-28T22:00:00.250-03:00");
  EXPECT_EQ(format_rfc3339_with_offset(instant, seconds(-1800)), "2025-03-01T00:30:00.250-00:30");
  EXPECT_EQ(format_rfc3339_with_offset(instant, seconds(0)), "2025-03-01T01:00:00.250+00:00");
  // An offset with seconds is written to the minute and the local time follows it, so the
  // text reads back within the dropped seconds.
  EXPECT_EQ(format_rfc3339_with_offset(instant, seconds(53 * 60 + 28)), "2025-03-01T01:53:00.250+00:53");
}

// One nanosecond before the epoch is millisecond -1 and second -1, where plain integer division
// would give 0 for both.
TEST(Rfc3339, milliseconds_round_toward_the_earlier_time) {
  EXPECT_EQ(unix_millis(at_nanos(0, -1)), -1);
  EXPECT_EQ(unix_millis(at_nanos(1, 999'999)), 1000);
  EXPECT_EQ(unix_seconds(at_nanos(0, -1)), -1);
  auto const from_millis = instant_from_unix_millis(1740790800250);
  ASSERT_TRUE(from_millis);
  EXPECT_EQ(format_rfc3339_utc(*from_millis, UtcDesignator::numeric), "2025-03-01T01:00:00.250+00:00");
  // These counts times a million do not fit in 64 bits, so the conversion has to refuse them
  // instead of wrapping round.
  EXPECT_FALSE(instant_from_unix_millis(INT64_MAX));
  EXPECT_FALSE(instant_from_unix_millis(INT64_MIN));
}

struct UtcCase {
  char const* input;
  std::int64_t unix_seconds;
  std::uint32_t nanosecond;
  std::int64_t unix_millis;
  char const* written;  // "Z" form, fewest digits
};

// Seconds and nanoseconds are held apart here, so years outside Instant's range can be read too.
// For 1969-12-31T23:59:59.250Z the parts are -1 and 250000000, which makes -1000 + 250 = -750 ms.
TEST(UtcDateTime, reads_every_year_a_text_can_name_and_writes_it_back_in_utc) {
  UtcCase const cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200, 0, -62167219200000, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 253402300799999,
       "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 253402300799000, "9999-12-31T23:59:59Z"},
      // Before the epoch the fraction still counts forward from the earlier second.
      {"1969-12-31T23:59:59.250Z", -1, 250'000'000, -750, "1969-12-31T23:59:59.250Z"},
      {"1969-12-31T23:59:59.999999Z", -1, 999'999'000, -1, "1969-12-31T23:59:59.999999Z"},
      {"1600-02-29T12:00:00.000001Z", -11670955200, 1'000, -11670955200000, "1600-02-29T12:00:00.000001Z"},
      // Offsets that move the UTC time to another day, month and year.
      {"2025-03-01T06:30:00+08:00", 1740781800, 0, 1740781800000, "2025-02-28T22:30:00Z"},
      {"2024-12-31T20:00:00.5-05:00", 1735693200, 500'000'000, 1735693200500, "2025-01-01T01:00:00.500Z"},
      {"0001-01-01T00:30:00+01:00", -62135598600, 0, -62135598600000, "0000-12-31T23:30:00Z"},
      {"9999-12-31T20:00:00-03:59", 253402300740, 0, 253402300740000, "9999-12-31T23:59:00Z"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    auto const read = parse_rfc3339_utc(c.input);
    ASSERT_TRUE(read) << describe(read.error());
    EXPECT_EQ(read->unix_seconds, c.unix_seconds);
    EXPECT_EQ(read->nanosecond, c.nanosecond);
    EXPECT_EQ(unix_millis(*read), c.unix_millis);
    EXPECT_EQ(format_rfc3339_utc(*read, UtcDesignator::z), c.written);
    // The value does not keep the offset, so the UTC text must read back equal to what the input
    // gave, even where that was written with an offset.
    auto const again = parse_rfc3339_utc(c.written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
  }
}

// The last two rows have valid fields and fail once the offset is applied. 00:30 at +01:00 on the
// first day of year 0 is 23:30 the day before, and 23:59:59 at -00:01 on the last day of 9999 is
// 00:00:59 in year 10000.
TEST(UtcDateTime, refuses_what_the_date_reader_refuses_and_utc_times_past_the_four_digit_years) {
  struct Case {
    char const* input;
    Rfc3339Error error;
  };
  Case const cases[] = {
      {"2025-03-01", Rfc3339Error::premature_end},
      {"2025-02-30T00:00:00Z", Rfc3339Error::out_of_range},
      {"2025-03-01T00:00:00Zx", Rfc3339Error::trailing_input},
      {"2025-03-01X00:00:00Z", Rfc3339Error::invalid_character},
      {"0000-01-01T00:30:00+01:00", Rfc3339Error::out_of_range},
      {"9999-12-31T23:59:59-00:01", Rfc3339Error::out_of_range},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    auto const read = parse_rfc3339_utc(c.input);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

// The value lies in 9999, beyond what an Instant holds, so these calls pass only if the writer
// does not go through one.
TEST(UtcDateTime, writes_the_designator_and_fraction_digits_it_is_asked_for) {
  UtcDateTime const value{.unix_seconds = 253402300799, .nanosecond = 678'901'000};
  EXPECT_EQ(format_rfc3339_utc(value, UtcDesignator::numeric), "9999-12-31T23:59:59.678901+00:00");
  EXPECT_EQ(format_rfc3339_utc(value, UtcDesignator::z, FractionDigits::millis), "9999-12-31T23:59:59.678Z");
  EXPECT_EQ(format_rfc3339_utc(value, UtcDesignator::z, FractionDigits::none), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_utc(value, UtcDesignator::z, FractionDigits::nanos), "9999-12-31T23:59:59.678901000Z");
}

// The nanosecond part counts forward from the floored second, so it is not negative: one
// nanosecond before 1970 is second -1 with 999999999. Going back to an Instant can fail, because a
// UtcDateTime covers more years.
TEST(UtcDateTime, converts_to_and_from_instants_within_their_range) {
  Instant const before_epoch = at_nanos(-5, 123);
  auto const held = utc_date_time(before_epoch);
  EXPECT_EQ(held.unix_seconds, -5);
  EXPECT_EQ(held.nanosecond, 123u);
  EXPECT_EQ(to_instant(held), before_epoch);
  EXPECT_EQ(utc_date_time(at_nanos(0, -1)), (UtcDateTime{.unix_seconds = -1, .nanosecond = 999'999'999}));
  EXPECT_EQ(format_rfc3339_utc(utc_date_time(at_nanos(march_first_0100_utc, 250'000'000)), UtcDesignator::z),
            format_rfc3339_utc(at_nanos(march_first_0100_utc, 250'000'000), UtcDesignator::z));
  EXPECT_FALSE(to_instant(*parse_rfc3339_utc("9999-12-31T23:59:59Z")));
  EXPECT_FALSE(to_instant(*parse_rfc3339_utc("1600-01-01T00:00:00Z")));
  // The current time has no fixed value to compare with, so its bounds are checked instead.
  auto const now_held = utc_now();
  EXPECT_TRUE(to_instant(now_held));
  EXPECT_LT(now_held.nanosecond, 1'000'000'000u);
}

// -1001 ms floors to second -2 with 999 ms left over, since -2000 + 999 = -1001. The limits are
// exact to the millisecond: 253402300799999 is the last one of year 9999 and the next is refused.
TEST(UtcDateTime, milliseconds_floor_and_stay_within_the_four_digit_years) {
  struct Case {
    std::int64_t millis;
    std::optional<UtcDateTime> value;
  };
  Case const cases[] = {
      {0, UtcDateTime{0, 0}},
      {-1, UtcDateTime{-1, 999'000'000}},
      {-1000, UtcDateTime{-1, 0}},
      {-1001, UtcDateTime{-2, 999'000'000}},
      {1740790800250, UtcDateTime{1740790800, 250'000'000}},
      {253402300799999, UtcDateTime{253402300799, 999'000'000}},
      {253402300800000, std::nullopt},
      {-62167219200000, UtcDateTime{-62167219200, 0}},
      {-62167219200001, std::nullopt},
      {INT64_MAX, std::nullopt},
      {INT64_MIN, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.millis);
    auto const value = utc_date_time_from_unix_millis(c.millis);
    EXPECT_EQ(value, c.value);
    if (value) {
      EXPECT_EQ(unix_millis(*value), c.millis);
    }
  }
  // Below a millisecond is dropped toward the earlier time, before the epoch too.
  EXPECT_EQ(unix_millis(UtcDateTime{.unix_seconds = -1, .nanosecond = 999'999}), -1000);
  // 1999999 ns holds one whole millisecond, so the result is -1000 + 1 = -999.
  EXPECT_EQ(unix_millis(UtcDateTime{.unix_seconds = -1, .nanosecond = 1'999'999}), -999);
  EXPECT_EQ(unix_millis(UtcDateTime{.unix_seconds = 2, .nanosecond = 999'999'999}), 2999);
}

}  // namespace
