/*
 * Checks the time arithmetic behind scheduled tasks: reading "hours:minutes" text, turning a local
 * time into an instant, and choosing the next run after a missed interval target. The first two
 * are tested alone, and the third is tested with daily windows whose bounds are written as such
 * text in a named zone. Most tests are tables of RFC 3339 strings that small helpers parse and
 * print, so a failure shows readable times. The current time is passed in as an argument, which
 * keeps the results independent of the clock.
 */
#include "cron_task/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "time/rfc3339.hpp"
#include "time/time_zone.hpp"

namespace {

using namespace quillop;
using namespace std::chrono_literals;
using cron_task::resolve_missed_interval_target;
using task_center::RecurringWindow;

// A bad literal is reported as a test failure and then replaced by a default instant, because a
// function that returns a value cannot use the ASSERT macros.
time::Instant at(char const* text) {
  auto parsed = time::parse_rfc3339_instant(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : time::Instant{};
}

std::string written(time::Instant instant) {
  return time::format_rfc3339_utc(instant, time::UtcDesignator::z);
}

// An unknown zone fails the test here, and UTC stands in so that the remaining rows can still run.
time::TimeZone zone(char const* name) {
  auto loaded = time::TimeZone::load(name);
  EXPECT_TRUE(loaded) << name;
  return loaded ? *loaded : time::TimeZone::utc();
}

TEST(ParseHhmm, reads_hours_and_minutes_and_nothing_else) {
  struct Case {
    char const* text;
    std::optional<std::uint32_t> minutes;
  };
  // Minutes count from midnight, so "9:5" is 9 * 60 + 5 = 545. One plus sign and leading zeros are
  // accepted, spaces are not. 4294967305 is 2^32 + 9 and would pass as hour 9 if it wrapped in 32
  // bits.
  Case const cases[] = {
      {"00:00", 0},
      {"09:00", 540},
      {"9:5", 545},
      {"+9:+5", 545},
      {"0009:005", 545},
      {"23:59", 1439},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {" 9:00", std::nullopt},
      {"9:00 ", std::nullopt},
      {"9: 00", std::nullopt},
      {"9", std::nullopt},
      {"", std::nullopt},
      {":30", std::nullopt},
      {"9:", std::nullopt},
      {"9:30:00", std::nullopt},
      {"-1:00", std::nullopt},
      {"+:00", std::nullopt},
      {"++9:00", std::nullopt},
      {"4294967305:00", std::nullopt},
      {"9h:00", std::nullopt},
      {"\xD9\xA9:00", std::nullopt},  // ARABIC-INDIC DIGIT NINE is not a decimal digit here
  };
  for (Case const& c : cases)
    EXPECT_EQ(cron_task::parse_hhmm(c.text), c.minutes) << '"' << c.text << '"';
}

TEST(LocalTimeToUtc, steps_over_skipped_times_and_takes_the_first_pass_of_repeated_ones) {
  struct Case {
    char const* zone;
    std::chrono::year_month_day date;
    std::uint32_t minute_of_day;
    std::optional<char const*> expected;
  };
  using std::chrono::year;
  // The spring rows for 02:00, 02:30 and 03:00 in New York share one answer, since the skipped
  // times move on to 03:00, which is 07:00Z. On Lord Howe 02:10 likewise moves to 02:30, at +11:00
  // the day before at 15:30Z. An impossible date such as 30 February gives no result.
  Case const cases[] = {
      {"UTC", year{2025} / 6 / 1, 9 * 60, "2025-06-01T09:00:00Z"},
      {"America/New_York", year{2025} / 6 / 1, 9 * 60, "2025-06-01T13:00:00Z"},
      // 02:00 jumps to 03:00: 02:30 moves on a minute at a time to 03:00.
      {"America/New_York", year{2025} / 3 / 9, 2 * 60 + 30, "2025-03-09T07:00:00Z"},
      {"America/New_York", year{2025} / 3 / 9, 2 * 60, "2025-03-09T07:00:00Z"},
      {"America/New_York", year{2025} / 3 / 9, 3 * 60, "2025-03-09T07:00:00Z"},
      // 01:30 is passed twice: the first pass, still on daylight time.
      {"America/New_York", year{2025} / 11 / 2, 90, "2025-11-02T05:30:00Z"},
      // Lord Howe skips 02:00 to 02:30 in spring and repeats 01:30 to 02:00 in autumn.
      {"Australia/Lord_Howe", year{2025} / 10 / 5, 2 * 60 + 10, "2025-10-04T15:30:00Z"},
      {"Australia/Lord_Howe", year{2025} / 4 / 6, 1 * 60 + 45, "2025-04-05T14:45:00Z"},
      // Minutes past the day run into the next one.
      {"UTC", year{2025} / 12 / 31, 1440 + 30, "2026-01-01T00:30:00Z"},
      // Samoa skipped all of 2011-12-30: nothing within two hours exists.
      {"Pacific/Apia", year{2011} / 12 / 30, 12 * 60, std::nullopt},
      {"Pacific/Apia", year{2011} / 12 / 29, 23 * 60 + 30, "2011-12-30T09:30:00Z"},
      {"UTC", year{2025} / 2 / 30, 0, std::nullopt},
  };
  for (Case const& c : cases) {
    auto const found = cron_task::local_time_to_utc(zone(c.zone), c.date, c.minute_of_day);
    std::string const label = std::string(c.zone) + " minute " + std::to_string(c.minute_of_day);
    if (!c.expected) {
      // The message is evaluated only when the expectation fails, that is, when there is an
      // instant to print.
      EXPECT_FALSE(found) << label << " -> " << written(*found);
      continue;
    }
    ASSERT_TRUE(found) << label;
    EXPECT_EQ(written(*found), *c.expected) << label;
  }
}

// One row of the tables below. The instants may be written with any offset, and a row without a
// window expects an answer on the interval grid.
struct MissedCase {
  char const* label;
  char const* target;
  std::int64_t interval_seconds;
  char const* now;
  std::optional<RecurringWindow> window;
  std::int64_t minimum_delay_seconds;
  char const* expected;
};

// The comparison is between instants, so the offset used in a row has no effect. Both sides are
// printed in UTC to make a mismatch easy to compare.
void expect_resolved(MissedCase const& c) {
  time::Instant const resolved = resolve_missed_interval_target(
      at(c.target), c.interval_seconds, at(c.now), c.window, c.minimum_delay_seconds);
  EXPECT_EQ(resolved, at(c.expected))
      << c.label << ": got " << written(resolved) << ", expected " << written(at(c.expected));
}

// Inside the window the run is due at now plus the delay, with a delay below one second raised to
// one. If that passes the end, as 16:59:58 plus 5 s does for 17:00, the next start is taken. The
// start itself counts as inside, and a delay too large to add is treated like one that passes the
// end.
TEST(ResolveMissedIntervalTarget, moves_a_missed_target_into_the_window) {
  RecurringWindow const office{"Europe/Berlin", "09:00", "17:00"};
  // An end earlier than the start means that the window runs over midnight. From 23:30 a delay of
  // 6 * 3600 + 1800 - 1 seconds reaches 05:59:59 the next morning, which still belongs to the
  // window opened the evening before.
  RecurringWindow const overnight{"Europe/Berlin", "22:00", "06:00"};
  // Berlin is at +02:00 in June.
  MissedCase const cases[] = {
      {"before the window", "2025-06-10T08:00:00+02:00", 3600, "2025-06-10T08:30:00+02:00", office,
       5, "2025-06-10T09:00:00+02:00"},
      {"inside the window", "2025-06-10T10:00:00+02:00", 3600, "2025-06-10T10:15:00+02:00", office,
       5, "2025-06-10T10:15:05+02:00"},
      {"too near the end", "2025-06-10T16:00:00+02:00", 3600, "2025-06-10T16:59:58+02:00", office,
       5, "2025-06-11T09:00:00+02:00"},
      {"at the end", "2025-06-10T16:00:00+02:00", 3600, "2025-06-10T17:00:00+02:00", office, 5,
       "2025-06-11T09:00:00+02:00"},
      {"at the start", "2025-06-10T08:00:00+02:00", 3600, "2025-06-10T09:00:00+02:00", office, 5,
       "2025-06-10T09:00:05+02:00"},
      {"a delay below one second counts as one", "2025-06-10T10:00:00+02:00", 3600,
       "2025-06-10T10:15:00+02:00", office, 0, "2025-06-10T10:15:01+02:00"},
      {"a negative delay counts as one", "2025-06-10T10:00:00+02:00", 3600,
       "2025-06-10T10:15:00.5+02:00", office, -30, "2025-06-10T10:15:01.5+02:00"},
      {"a delay too large to add waits for the next start", "2025-06-10T10:00:00+02:00", 3600,
       "2025-06-10T10:15:00+02:00", office, std::numeric_limits<std::int64_t>::max(),
       "2025-06-11T09:00:00+02:00"},
      {"overnight, before midnight", "2025-06-10T23:00:00+02:00", 3600, "2025-06-10T23:30:00+02:00",
       overnight, 5, "2025-06-10T23:30:05+02:00"},
      {"overnight, at noon", "2025-06-10T11:00:00+02:00", 3600, "2025-06-10T12:00:00+02:00",
       overnight, 5, "2025-06-10T22:00:00+02:00"},
      {"overnight, too near the end", "2025-06-10T05:00:00+02:00", 3600,
       "2025-06-10T05:59:58+02:00", overnight, 5, "2025-06-10T22:00:00+02:00"},
      {"overnight, after midnight", "2025-06-10T01:00:00+02:00", 3600, "2025-06-10T01:30:00+02:00",
       overnight, 5, "2025-06-10T01:30:05+02:00"},
      {"overnight, near the end of the next morning", "2025-06-10T23:00:00+02:00", 3600,
       "2025-06-10T23:30:00+02:00", overnight, 6 * 3600 + 1800 - 1, "2025-06-11T05:59:59+02:00"},
  };
  for (MissedCase const& c : cases) expect_resolved(c);
}

TEST(ResolveMissedIntervalTarget, keeps_to_the_window_across_daylight_saving_changes) {
  // The 02:30 start does not exist on 9 March, so it has to be resolved like any other skipped
  // local time.
  RecurringWindow const early{"America/New_York", "02:30", "05:00"};
  // On 2 November midnight is 04:00Z and the first 01:30 is 05:30Z. The following midnight is
  // already on standard time, which is why the next start is 05:00Z and not 04:00Z.
  RecurringWindow const ends_in_repeated_hour{"America/New_York", "00:00", "01:30"};
  // At 06:10Z the local clock reads 01:10, so by the clock the window is not open, although its
  // start at 05:30Z is already behind. The answer is therefore 01:30 on the next day. At 05:10Z,
  // the first 01:10, that start is still ahead and is used.
  RecurringWindow const starts_in_repeated_hour{"America/New_York", "01:30", "03:00"};
  MissedCase const cases[] = {
      // 2025-03-09: 02:00 jumps to 03:00, so the window opens at 03:00 (07:00Z).
      {"a start the clock skips", "2025-03-09T05:00:00Z", 3600, "2025-03-09T06:00:00Z", early, 5,
       "2025-03-09T07:00:00Z"},
      // 2025-11-02: 01:30 is passed at 05:30Z and again at 06:30Z; the window ends at the
      // first, so a run due at 05:40Z waits for the next day.
      {"an end in the repeated hour", "2025-11-02T05:00:00Z", 3600, "2025-11-02T05:10:00Z",
       ends_in_repeated_hour, 1800, "2025-11-03T05:00:00Z"},
      {"inside, before that end", "2025-11-02T05:00:00Z", 3600, "2025-11-02T05:10:00Z",
       ends_in_repeated_hour, 5, "2025-11-02T05:10:05Z"},
      // At 01:10 of the second pass the day's 01:30 start was already passed once.
      {"a start already passed in the repeated hour", "2025-11-02T06:00:00Z", 3600,
       "2025-11-02T06:10:00Z", starts_in_repeated_hour, 5, "2025-11-03T06:30:00Z"},
      {"a start ahead in the repeated hour", "2025-11-02T05:00:00Z", 3600, "2025-11-02T05:10:00Z",
       starts_in_repeated_hour, 5, "2025-11-02T05:30:00Z"},
  };
  for (MissedCase const& c : cases) expect_resolved(c);
}

// The grid is the target plus whole intervals, and the answer is its first point strictly after
// now: from 10:00 in hourly steps, 12:30:10 and 12:00 both lead to 13:00. The delay has no part in
// this, as 10:05:00.250 is accepted only a quarter of a second ahead. A window that cannot be used
// falls back to the same grid.
TEST(ResolveMissedIntervalTarget, uses_the_interval_grid_without_a_usable_window) {
  MissedCase const cases[] = {
      {"no window, later in the interval", "2025-06-10T10:00:00Z", 3600, "2025-06-10T12:30:10Z",
       std::nullopt, 5, "2025-06-10T13:00:00Z"},
      {"no window, now on the target", "2025-06-10T10:00:00Z", 3600, "2025-06-10T10:00:00Z",
       std::nullopt, 5, "2025-06-10T11:00:00Z"},
      {"no window, now on a grid point", "2025-06-10T10:00:00Z", 3600, "2025-06-10T12:00:00Z",
       std::nullopt, 5, "2025-06-10T13:00:00Z"},
      {"the target's fraction stays", "2025-06-10T10:00:00.250Z", 60, "2025-06-10T10:05:00Z",
       std::nullopt, 5, "2025-06-10T10:05:00.250Z"},
      {"an interval below one second counts as one", "2025-06-10T10:00:00Z", -10,
       "2025-06-10T10:00:05.5Z", std::nullopt, 5, "2025-06-10T10:00:06Z"},
      {"start equal to end", "2025-06-10T10:00:00Z", 3600, "2025-06-10T12:30:10Z",
       RecurringWindow{"UTC", "09:00", "09:00"}, 5, "2025-06-10T13:00:00Z"},
      {"a zone name in the wrong case", "2025-06-10T10:00:00Z", 3600, "2025-06-10T12:30:10Z",
       RecurringWindow{"utc", "13:00", "17:00"}, 5, "2025-06-10T13:00:00Z"},
      {"no zone name", "2025-06-10T10:00:00Z", 3600, "2025-06-10T12:30:10Z",
       RecurringWindow{"", "13:00", "17:00"}, 5, "2025-06-10T13:00:00Z"},
      {"an unreadable start", "2025-06-10T10:00:00Z", 3600, "2025-06-10T12:30:10Z",
       RecurringWindow{"UTC", "1pm", "17:00"}, 5, "2025-06-10T13:00:00Z"},
      {"an unreadable end", "2025-06-10T10:00:00Z", 3600, "2025-06-10T12:30:10Z",
       RecurringWindow{"UTC", "13:00", "24:00"}, 5, "2025-06-10T13:00:00Z"},
      // Samoa skipped 2011-12-30: the window's start on that day does not exist.
      // At 13:30 local (23:30Z) on 2011-12-29 the next start would be 12:00 of the day skipped.
      {"a start that does not exist", "2011-12-29T23:00:00Z", 3600, "2011-12-29T23:30:00Z",
       RecurringWindow{"Pacific/Apia", "12:00", "13:00"}, 5, "2011-12-30T00:00:00Z"},
  };
  for (MissedCase const& c : cases) expect_resolved(c);
}

// Only a target that is not later than now counts as missed. One nanosecond ahead is enough to be
// returned unchanged, and the window is not applied to it, so 20:00 stands although the window
// closes at 17:00.
TEST(ResolveMissedIntervalTarget, leaves_a_future_target_alone_even_outside_the_window) {
  RecurringWindow const office{"Europe/Berlin", "09:00", "17:00"};
  MissedCase const cases[] = {
      {"outside the window", "2025-06-10T20:00:00+02:00", 3600, "2025-06-10T12:00:00+02:00", office,
       5, "2025-06-10T20:00:00+02:00"},
      {"a nanosecond ahead", "2025-06-10T12:00:00.000000001Z", 3600, "2025-06-10T12:00:00Z",
       std::nullopt, 5, "2025-06-10T12:00:00.000000001Z"},
  };
  for (MissedCase const& c : cases) expect_resolved(c);
}

TEST(ResolveMissedIntervalTarget, stays_within_the_instants_it_can_hold) {
  // Ten seconds below the highest instant, one more hourly step no longer fits, and the result has
  // to stop at the maximum instead of wrapping into the past.
  time::Instant const now = time::Instant::max() - 10s;
  EXPECT_EQ(resolve_missed_interval_target(now - 1s, 3600, now, std::nullopt, 5),
            time::Instant::max());
  EXPECT_EQ(resolve_missed_interval_target(now - 1s, std::numeric_limits<std::int64_t>::max(), now,
                                           std::nullopt, 5),
            time::Instant::max());
  // Here the step still fits: now - 1 s + 5 s is now + 4 s, so the limit applies only to results
  // beyond the range.
  EXPECT_EQ(resolve_missed_interval_target(now - 1s, 5, now, std::nullopt, 5), now + 4s);
  // Starting near the lowest instant makes the distance to now very large as well, so that the
  // elapsed time and the interval are both extreme in one calculation.
  time::Instant const early = time::Instant::min() + 10s;
  EXPECT_EQ(resolve_missed_interval_target(early, std::numeric_limits<std::int64_t>::max(),
                                           at("2025-01-01T00:00:00Z"), std::nullopt, 5),
            time::Instant::max());
}

}  // namespace
