#include "cron_task/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cron_task/cron_expression.hpp"
#include "time/rfc3339.hpp"
#include "time/time_zone.hpp"

namespace {

using namespace quillop;
using cron_task::next_cron_fire_time_after;
using cron_task::normalize_cron_expression;

time::Instant utc(char const* text) {
  auto parsed = time::parse_rfc3339_instant(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : time::Instant{};
}

std::string written_rfc3339(time::Instant instant) {
  return time::format_rfc3339_utc(instant, time::UtcDesignator::z);
}

TEST(CronNormalization, rewrites_classic_expressions_into_the_seven_field_form) {
  struct Case {
    char const* expression;
    char const* normalized;
  };
  Case const cases[] = {
      // The classic rewrite table, every row.
      {"30 9 * * 1-5", "0 30 9 * * 2-6 *"},
      {"0 0 * * 0", "0 0 0 * * 1 *"},
      {"0 0 * * 7", "0 0 0 * * 1 *"},
      {"0 9 * * 5,6,0", "0 0 9 * * 1,6,7 *"},
      {"0 9 * * */2", "0 0 9 * * 1,3,5,7 *"},
      {"0 9 * * 1/2", "0 0 9 * * 1,2,4,6 *"},
      {"0 9 * * 0-6", "0 0 9 * * * *"},
      {"*/15 * * * *", "0 */15 * * * * *"},
      {"0 9 * * MON-FRI", "0 0 9 * * MON-FRI *"},
      {"0 9 * * ?", "0 0 9 * * ? *"},
      // More of the day-of-week rewrite.
      {"0 9 * * 1-7", "0 0 9 * * * *"},
      {"0 9 * * 1-2", "0 0 9 * * 2,3 *"},
      {"0 9 * * 6,0,6", "0 0 9 * * 1,7 *"},
      {"0 9 * * +1", "0 0 9 * * 2 *"},
      {"0 9 * * 2-6/2", "0 0 9 * * 3,5,7 *"},
      {"0 9 * * 3/9", "0 0 9 * * 4 *"},
      {"0 9 * * 0,2-4,6", "0 0 9 * * 1,3-5,7 *"},
      // Fields that reach the parser as written: the parser decides.
      {"0 9 * * 1,", "0 0 9 * * 1, *"},
      {"0 9 * * ,1", "0 0 9 * * ,1 *"},
      {"0 9 * * L", "0 0 9 * * L *"},
      {"0 9 * * 8", "0 0 9 * * 8 *"},
      {"0 9 * * 5-2", "0 0 9 * * 5-2 *"},
      {"0 9 * * */0", "0 0 9 * * */0 *"},
      {"0 9 * * 1-3-5", "0 0 9 * * 1-3-5 *"},
      {"0 9 * * -1", "0 0 9 * * -1 *"},
      {"0 9 * * 99999999999", "0 0 9 * * 99999999999 *"},
      {"0 9 * * 1#2", "0 0 9 * * 1#2 *"},
      {"0 9 * * monday,Friday", "0 0 9 * * monday,Friday *"},
      {"0 9 * * *,MON", "0 0 9 * * *,MON *"},
      // A field mixing numbers and day names is renumbered whole, names as their classic
      // numbers, so its numbers keep their classic meaning.
      {"0 9 * * 1,WED", "0 0 9 * * 2,4 *"},
      {"0 9 * * sun,6", "0 0 9 * * 1,7 *"},
      {"0 9 * * 1-friday", "0 0 9 * * 2-6 *"},
      {"0 9 * * Saturday,0", "0 0 9 * * 1,7 *"},
      {"0 9 * * 1,XYZ", "0 0 9 * * 1,XYZ *"},
      // The other four fields pass as written.
      {"5-10/2 */3 1,15 JAN-MAR 1", "0 5-10/2 */3 1,15 JAN-MAR 2 *"},
      // Six and seven fields are never rewritten; their day of week is the parser's.
      {"0 30 9 * * 2", "0 30 9 * * 2 *"},
      {"0 30 9 * * 0", "0 30 9 * * 0 *"},
      {"0 30 9 * * 0 2030", "0 30 9 * * 0 2030"},
      // White space: trimmed at the ends, runs of it split five fields, six and seven keep it.
      {"  30 9 * * 1-5  ", "0 30 9 * * 2-6 *"},
      {"30\t9  *\n* 1-5", "0 30 9 * * 2-6 *"},
      {"30\u00A09 * * 0", "0 30 9 * * 1 *"},
      {" 0  30 9 * * 2 ", "0  30 9 * * 2 *"},
  };
  for (Case const& c : cases) {
    auto const normalized = normalize_cron_expression(c.expression);
    ASSERT_TRUE(normalized) << c.expression << ": " << normalized.error();
    EXPECT_EQ(*normalized, c.normalized) << c.expression;
  }
}

TEST(CronNormalization, counts_the_fields_of_an_expression_it_cannot_take) {
  struct Case {
    char const* expression;
    char const* error;
  };
  Case const cases[] = {
      {"", "Invalid cron expression '': expected 5-7 fields, got 0"},
      {"   ", "Invalid cron expression '   ': expected 5-7 fields, got 0"},
      {"1 2 3 4", "Invalid cron expression '1 2 3 4': expected 5-7 fields, got 4"},
      {"0 0 9 * * ? * 1", "Invalid cron expression '0 0 9 * * ? * 1': expected 5-7 fields, got 8"},
      {" * * * ", "Invalid cron expression ' * * * ': expected 5-7 fields, got 3"},
  };
  for (Case const& c : cases) {
    auto const normalized = normalize_cron_expression(c.expression);
    ASSERT_FALSE(normalized) << c.expression;
    EXPECT_EQ(normalized.error(), c.error);
    auto const fired =
        next_cron_fire_time_after(c.expression, std::nullopt, utc("2025-03-01T00:00:00Z"));
    ASSERT_FALSE(fired) << c.expression;
    EXPECT_EQ(fired.error(), c.error);
  }
}

TEST(CronExpressionParser, refuses_what_the_grammar_does_not_have_with_the_field_named) {
  struct Case {
    char const* expression;
    char const* error;
  };
  Case const cases[] = {
      {"60 * * * * ? *", "Invalid value 60 for field second (0-59)"},
      {"0 61 * * * ? *", "Invalid value 61 for field minute (0-59)"},
      {"0 0 24 * * ? *", "Invalid value 24 for field hour (0-23)"},
      {"0 0 0 0 * ? *", "Invalid value 0 for field day-of-month (1-31)"},
      {"0 0 0 32 * ? *", "Invalid value 32 for field day-of-month (1-31)"},
      {"0 0 0 * 13 ? *", "Invalid value 13 for field month (1-12)"},
      {"0 0 0 ? * 0 *", "Invalid value 0 for field day-of-week (1-7)"},
      {"0 0 0 ? * 8 *", "Invalid value 8 for field day-of-week (1-7)"},
      {"0 0 0 * * ? 1969", "Invalid value 1969 for field year (1970-2199)"},
      {"0 0 0 * * ? 2200", "Invalid value 2200 for field year (1970-2199)"},
      {"0 99999999999999999999 * * * ? *",
       "Invalid value 99999999999999999999 for field minute (0-59)"},
      {"0 0 0 * * ? 2030-2300", "Invalid value 2300 for field year (1970-2199)"},
      {"0 MON * * * ? *", "Invalid value 'MON' for field minute"},
      {"0 0 0 * MON ? *", "Invalid value 'MON' for field month"},
      {"0 0 0 ? * JAN *", "Invalid value 'JAN' for field day-of-week"},
      {"0 0 0 ? * MO *", "Invalid value 'MO' for field day-of-week"},
      {"0 0 0 ? * Tues *", "Invalid value 'Tues' for field day-of-week"},
      {"0 0 0 L * ? *", "Invalid value 'L' for field day-of-month"},
      {"0 0 0 ? * 2#1 *", "Invalid value '2#1' for field day-of-week"},
      {"0 +5 * * * ? *", "Invalid value '+5' for field minute"},
      {"0 -5 * * * ? *", "Invalid value '' for field minute"},
      {"0 0 0 ? * 1, *", "Empty list entry in field day-of-week"},
      {"0 0 0 ,1 * ? *", "Empty list entry in field day-of-month"},
      {"0 ? * * * ? *",
       "Invalid value '?' for field minute: '?' is only allowed in the day-of-month and "
       "day-of-week "
       "fields"},
      {"0 0 0 * * ? ?",
       "Invalid value '?' for field year: '?' is only allowed in the day-of-month and day-of-week "
       "fields"},
      {"0 */0 * * * ? *",
       "Invalid step '0' for field minute: expected a whole number of at least 1"},
      {"0 5/ * * * ? *", "Invalid step '' for field minute: expected a whole number of at least 1"},
      {"0 1/2/3 * * * ? *",
       "Invalid step '2/3' for field minute: expected a whole number of at least 1"},
      {"0 0 20-8 * * ? *", "Invalid range '20-8' for field hour: start after end"},
      {"0 0 0 ? * FRI-MON *", "Invalid range 'FRI-MON' for field day-of-week: start after end"},
      {"0 0 0 * * ?", "expected 7 fields, got 6"},
  };
  for (Case const& c : cases) {
    auto const parsed = cron_task::parse_cron_expression(c.expression);
    ASSERT_FALSE(parsed) << c.expression;
    EXPECT_EQ(parsed.error(), c.error) << c.expression;
  }
}

TEST(CronExpressionParser, reads_each_form_into_the_allowed_values) {
  auto const parsed =
      cron_task::parse_cron_expression("1,3 */20 5-9/2 ? jan-MARCH/2,Dec Monday,fri 2030/50");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->seconds, (1ull << 1) | (1ull << 3));
  EXPECT_EQ(parsed->minutes, (1ull << 0) | (1ull << 20) | (1ull << 40));
  EXPECT_EQ(parsed->hours, (1u << 5) | (1u << 7) | (1u << 9));
  EXPECT_EQ(parsed->days_of_month, 0xFFFF'FFFEu);
  EXPECT_EQ(parsed->months, (1u << 1) | (1u << 3) | (1u << 12));
  EXPECT_EQ(parsed->days_of_week, (1u << 2) | (1u << 6));
  EXPECT_EQ(parsed->years.count(), 4u);
  for (int year : {2030, 2080, 2130, 2180})
    EXPECT_TRUE(parsed->years[year - cron_task::first_cron_year]) << year;

  auto const every = cron_task::parse_cron_expression("* * * * * * *");
  ASSERT_TRUE(every) << every.error();
  EXPECT_EQ(every->seconds, (1ull << 60) - 1);
  EXPECT_EQ(every->days_of_week, 0xFEu);
  EXPECT_TRUE(every->years.all());
}

TEST(CronFireTime, reports_a_parser_refusal_with_the_expression_and_its_normalized_form) {
  struct Case {
    char const* expression;
    char const* error;
  };
  Case const cases[] = {
      {"0 30 9 * * 0",
       "Failed to parse cron expression '0 30 9 * * 0' (normalized: '0 30 9 * * 0 *'): Invalid "
       "value 0 for field "
       "day-of-week (1-7)"},
      {" 0 9 * * 1, ",
       "Failed to parse cron expression ' 0 9 * * 1, ' (normalized: '0 0 9 * * 1, *'): Empty list "
       "entry in field "
       "day-of-week"},
      {"  61 9 * * *\t",
       "Failed to parse cron expression '  61 9 * * *\t' (normalized: '0 61 9 * * * *'): Invalid "
       "value 61 for field "
       "minute (0-59)"},
      {"0 0 9 * * L *",
       "Failed to parse cron expression '0 0 9 * * L *' (normalized: '0 0 9 * * L *'): Invalid "
       "value 'L' for field "
       "day-of-week"},
  };
  for (Case const& c : cases) {
    auto const fired =
        next_cron_fire_time_after(c.expression, std::nullopt, utc("2025-03-01T00:00:00Z"));
    ASSERT_FALSE(fired) << c.expression;
    EXPECT_EQ(fired.error(), c.error);
  }
}

TEST(CronFireTime, checks_the_expression_before_the_zone_and_the_zone_before_searching) {
  struct Case {
    char const* expression;
    std::optional<std::string_view> zone;
    char const* error;
  };
  Case const cases[] = {
      {"0 9 * * *", "utc", "Invalid timezone 'utc' for cron expression"},
      {"0 9 * * *", "", "Invalid timezone '' for cron expression"},
      {"0 9 * * *", " UTC", "Invalid timezone ' UTC' for cron expression"},
      {"0 9 * * *", "Mars/Olympus_Mons",
       "Invalid timezone 'Mars/Olympus_Mons' for cron expression"},
      {"0 0 9 1 1 * 2020", "utc", "Invalid timezone 'utc' for cron expression"},
      {"0 9 * *", "utc", "Invalid cron expression '0 9 * *': expected 5-7 fields, got 4"},
      {"0 30 9 * * 0", "utc",
       "Failed to parse cron expression '0 30 9 * * 0' (normalized: '0 30 9 * * 0 *'): Invalid "
       "value 0 for field "
       "day-of-week (1-7)"},
      {"0 0 9 1 1 * 2020", std::nullopt,
       "No upcoming fire time for cron expression '0 0 9 1 1 * 2020'"},
      {" 0 0 9 1 1 * 2020", "UTC", "No upcoming fire time for cron expression ' 0 0 9 1 1 * 2020'"},
      {"0 0 0 30 2 * *", "Europe/Berlin",
       "No upcoming fire time for cron expression '0 0 0 30 2 * *'"},
      {"0 0 0 31 4,6,9,11 ? *", std::nullopt,
       "No upcoming fire time for cron expression '0 0 0 31 4,6,9,11 ? *'"},
      {"0 0 0 29 2 ? 2025", std::nullopt,
       "No upcoming fire time for cron expression '0 0 0 29 2 ? 2025'"},
  };
  for (Case const& c : cases) {
    auto const fired = next_cron_fire_time_after(c.expression, c.zone, utc("2025-03-01T00:00:00Z"));
    ASSERT_FALSE(fired) << c.expression << " -> " << written_rfc3339(*fired);
    EXPECT_EQ(fired.error(), c.error);
  }
}

TEST(CronFireTime, finds_the_next_matching_local_time_strictly_after_the_instant) {
  struct Case {
    char const* expression;
    std::optional<std::string_view> zone;
    char const* after;
    char const* expected;
  };
  // 2025-03-01 is a Saturday.
  Case const cases[] = {
      {"0 9 * * 1-5", std::nullopt, "2025-03-01T12:00:00Z", "2025-03-03T09:00:00Z"},
      {"0 9 * * 0", std::nullopt, "2025-03-01T12:00:00Z", "2025-03-02T09:00:00Z"},
      {"0 9 * * 7", std::nullopt, "2025-03-01T12:00:00Z", "2025-03-02T09:00:00Z"},
      {"0 9 * * 1,WED", std::nullopt, "2025-03-03T09:00:00Z", "2025-03-05T09:00:00Z"},
      {"0 30 9 * * 2", std::nullopt, "2025-03-01T12:00:00Z", "2025-03-03T09:30:00Z"},
      {"0 9 * * *", "UTC", "2025-03-01T09:00:00Z", "2025-03-02T09:00:00Z"},
      {"0 9 * * *", "UTC", "2025-03-01T08:59:59.999Z", "2025-03-01T09:00:00Z"},
      {"0 9 * * *", "UTC", "2025-03-01T09:00:00.001Z", "2025-03-02T09:00:00Z"},
      {"* * * * * ? *", std::nullopt, "2025-03-01T10:00:00.5Z", "2025-03-01T10:00:01Z"},
      {"59 59 23 31 12 ? *", std::nullopt, "2025-03-01T00:00:00Z", "2025-12-31T23:59:59Z"},
      {"0 9 * * *", "Asia/Kolkata", "2025-03-01T00:00:00Z", "2025-03-01T03:30:00Z"},
      {"0 0 0 1 JAN,july ? *", std::nullopt, "2025-03-01T00:00:00Z", "2025-07-01T00:00:00Z"},
      // Both day fields restricted: the day must be a Friday and the 13th.
      {"0 0 0 13 * FRI *", std::nullopt, "2025-01-01T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"0 0 13 * 5", std::nullopt, "2025-01-01T00:00:00Z", "2025-06-13T00:00:00Z"},
      // Rare days: the next leap day, and the next leap day on a Monday, 28 years on.
      {"0 0 0 29 2 *", std::nullopt, "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 29 2 MON *", std::nullopt, "2016-03-01T00:00:00Z", "2044-02-29T00:00:00Z"},
      {"0 0 0 29 2 2", std::nullopt, "2016-03-01T00:00:00Z", "2044-02-29T00:00:00Z"},
      {"0 0 0 1 1 ? 2199", std::nullopt, "2025-03-01T00:00:00Z", "2199-01-01T00:00:00Z"},
      {"0 0 0 1 1 ? *", std::nullopt, "1960-05-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      // New York: 02:30 is skipped on 2025-03-09 and does not fire that day.
      {"30 2 * * *", "America/New_York", "2025-03-08T12:00:00Z", "2025-03-10T06:30:00Z"},
      {"0 */30 * * * ?", "America/New_York", "2025-03-09T06:45:00Z", "2025-03-09T07:00:00Z"},
      // New York: 01:30 is passed twice on 2025-11-02 and fires at its first pass only.
      {"30 1 * * *", "America/New_York", "2025-11-02T04:00:00Z", "2025-11-02T05:30:00Z"},
      {"30 1 * * *", "America/New_York", "2025-11-02T05:30:00Z", "2025-11-03T06:30:00Z"},
      {"*/20 * * * *", "America/New_York", "2025-11-02T06:10:00Z", "2025-11-02T07:00:00Z"},
      {"*/20 * * * *", "America/New_York", "2025-11-02T05:50:00Z", "2025-11-02T07:00:00Z"},
      // Lord Howe moves its clock by 30 minutes: 02:15 is skipped on 2025-10-05.
      {"15 2 * * *", "Australia/Lord_Howe", "2025-10-04T12:00:00Z", "2025-10-05T15:15:00Z"},
  };
  for (Case const& c : cases) {
    auto const fired = next_cron_fire_time_after(c.expression, c.zone, utc(c.after));
    ASSERT_TRUE(fired) << c.expression << " after " << c.after << ": " << fired.error();
    EXPECT_EQ(written_rfc3339(*fired), c.expected)
        << c.expression << " in " << c.zone.value_or("(none)") << " after " << c.after;
  }
}

// The search against a reference that is slow and plain: it visits every quarter hour of
// three years as UTC, takes the local wall-clock time there, skips a local time it has seen
// before (the second pass of a repeated hour) and asks a hand-written rule whether that
// local time fires. Every expression here fires on second 0 of a quarter hour, and the
// zones' offsets are whole quarter hours, so no fire time falls between the steps.
struct LocalMinute {
  int year;
  unsigned month;
  unsigned day;
  unsigned weekday;  // 0 = Sunday
  unsigned hour;
  unsigned minute;
};

struct PropertyCase {
  char const* expression;
  bool (*fires)(LocalMinute const&);
};

std::vector<PropertyCase> const& property_cases() {
  static std::vector<PropertyCase> const cases = {
      {"30 2 * * *", [](LocalMinute const& t) { return t.hour == 2 && t.minute == 30; }},
      {"15 2 * * *", [](LocalMinute const& t) { return t.hour == 2 && t.minute == 15; }},
      {"0 30 1 * * *", [](LocalMinute const& t) { return t.hour == 1 && t.minute == 30; }},
      {"30 * * * *", [](LocalMinute const& t) { return t.minute == 30; }},
      {"*/15 * * * *", [](LocalMinute const& t) { return t.minute % 15 == 0; }},
      {"0 9 * * 1,3,5",
       [](LocalMinute const& t) {
         return t.hour == 9 && t.minute == 0 &&
                (t.weekday == 1 || t.weekday == 3 || t.weekday == 5);
       }},
      {"0 0 22 ? * MON-FRI *",
       [](LocalMinute const& t) {
         return t.hour == 22 && t.minute == 0 && t.weekday >= 1 && t.weekday <= 5;
       }},
      {"45 23 * * 0,SAT",
       [](LocalMinute const& t) {
         return t.hour == 23 && t.minute == 45 && (t.weekday == 0 || t.weekday == 6);
       }},
      {"0 0 12 28-31 * ?",
       [](LocalMinute const& t) { return t.hour == 12 && t.minute == 0 && t.day >= 28; }},
      {"0 0 0 29 2 *",
       [](LocalMinute const& t) {
         return t.month == 2 && t.day == 29 && t.hour == 0 && t.minute == 0;
       }},
      {"0 0 13 * 5",
       [](LocalMinute const& t) {
         return t.day == 13 && t.weekday == 5 && t.hour == 0 && t.minute == 0;
       }},
  };
  return cases;
}

TEST(CronFireTime, matches_a_reference_that_visits_every_quarter_hour_of_three_years) {
  time::Instant const start = utc("2026-01-01T00:00:00Z");
  time::Instant const end = utc("2029-01-01T00:00:00Z");
  std::optional<std::string_view> const zones[] = {std::nullopt, "America/New_York",
                                                   "Australia/Lord_Howe"};
  auto const& cases = property_cases();

  for (auto const& zone_name : zones) {
    time::TimeZone const zone =
        zone_name ? *time::TimeZone::load(*zone_name) : time::TimeZone::utc();

    std::vector<std::vector<time::Instant>> expected(cases.size());
    std::optional<std::chrono::local_seconds> latest_local;
    std::vector<time::Instant> second_passes;
    std::chrono::local_days cached_day{};
    std::chrono::year_month_day cached_date{};
    unsigned cached_weekday = 0;
    bool have_day = false;
    for (time::Instant minute = start; minute < end; minute += std::chrono::minutes{15}) {
      auto const local = std::chrono::floor<std::chrono::seconds>(zone.to_local(minute).local);
      if (latest_local && local <= *latest_local) {  // passed before: fired then or not at all
        second_passes.push_back(minute);
        continue;
      }
      latest_local = local;
      auto const day = std::chrono::floor<std::chrono::days>(local);
      if (!have_day || day != cached_day) {
        cached_day = day;
        cached_date = std::chrono::year_month_day{day};
        cached_weekday = std::chrono::weekday{day}.c_encoding();
        have_day = true;
      }
      auto const minutes_of_day =
          std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
      LocalMinute const civil{
          .year = static_cast<int>(cached_date.year()),
          .month = static_cast<unsigned>(cached_date.month()),
          .day = static_cast<unsigned>(cached_date.day()),
          .weekday = cached_weekday,
          .hour = static_cast<unsigned>(minutes_of_day / 60),
          .minute = static_cast<unsigned>(minutes_of_day % 60),
      };
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].fires(civil)) expected[i].push_back(minute);
      }
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string const label =
          std::string(cases[i].expression) + " in " + std::string(zone_name.value_or("UTC"));
      auto const normalized = normalize_cron_expression(cases[i].expression);
      ASSERT_TRUE(normalized) << label;
      auto const parsed = cron_task::parse_cron_expression(*normalized);
      ASSERT_TRUE(parsed) << label << ": " << parsed.error();

      std::vector<time::Instant> found;
      time::Instant after = start - std::chrono::seconds{1};
      while (true) {
        auto const next = cron_task::next_fire_time_after(*parsed, zone, after);
        if (!next || *next >= end) break;
        found.push_back(*next);
        after = *next;
      }
      ASSERT_FALSE(expected[i].empty()) << label;
      if (zone_name) {
        EXPECT_FALSE(second_passes.empty()) << label;
      }
      ASSERT_EQ(found.size(), expected[i].size()) << label;
      for (std::size_t k = 0; k < found.size(); ++k) {
        ASSERT_EQ(written_rfc3339(found[k]), written_rfc3339(expected[i][k])) << label << ", fire " << k;
      }
      // Searching from inside the second pass of a repeated hour fires nothing there.
      for (time::Instant const probe : second_passes) {
        auto const next = cron_task::next_fire_time_after(*parsed, zone, probe);
        auto const due = std::upper_bound(expected[i].begin(), expected[i].end(), probe);
        ASSERT_TRUE(next) << label;
        if (due == expected[i].end()) {
          EXPECT_GE(*next, end) << label << " from " << written_rfc3339(probe);
        } else {
          EXPECT_EQ(written_rfc3339(*next), written_rfc3339(*due)) << label << " from " << written_rfc3339(probe);
        }
      }
      // The public form gives the same first fire time.
      auto const first = next_cron_fire_time_after(cases[i].expression, zone_name,
                                                   start - std::chrono::seconds{1});
      ASSERT_TRUE(first) << label << ": " << first.error();
      EXPECT_EQ(*first, expected[i].front()) << label;
    }
  }
}

TEST(CronFireTime, reads_the_clock_for_the_present_moment) {
  time::Instant const before = time::now();
  auto const fired = cron_task::next_cron_fire_time("* * * * * ? *", std::nullopt);
  ASSERT_TRUE(fired) << fired.error();
  EXPECT_GT(*fired, before);
  EXPECT_EQ(*fired, std::chrono::floor<std::chrono::seconds>(*fired));
  EXPECT_FALSE(cron_task::next_cron_fire_time("0 0 9 1 1 * 2020", std::nullopt));
}

}  // namespace
