/*
 * Checks how named time zones turn instants into local times and back. Zones are loaded by name,
 * instants are read from RFC 3339 text, and the expected results are UTC text or local civil
 * times. The lookups cover local times that a clock change skips or repeats, and the formatting
 * tests show that offset and date follow the zone at that instant. The last fixture swaps the
 * process-wide TZ variable and puts it back afterwards.
 */
#include "time/time_zone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace quillop::time;
using namespace std::chrono_literals;

// The text must be a valid timestamp within Instant's range, since the result is dereferenced
// without a check.
Instant utc(char const* text) { return *parse_rfc3339_instant(text); }

std::chrono::sys_seconds utc_seconds(char const* text) {
  return std::chrono::floor<std::chrono::seconds>(utc(text));
}

// The time of day is added to midnight with no zone involved, so a local time that some zone skips
// can be named too.
std::chrono::local_seconds local_at(int year, unsigned month, unsigned day, std::chrono::seconds time_of_day) {
  return std::chrono::local_days{std::chrono::year{year} / month / day} + time_of_day;
}

// A load that fails is recorded as a test failure and UTC stands in, so the caller still has a
// usable zone.
TimeZone zone(char const* name) {
  auto loaded = TimeZone::load(name);
  EXPECT_TRUE(loaded) << name;
  return loaded ? *loaded : TimeZone::utc();
}

// is_zone_name and load must agree on each row. Spelling and case must match exactly, and names
// that belong to other files of a zone directory, such as posixrules, zone.tab or
// posix/Europe/Berlin, are refused along with paths and POSIX rule strings.
TEST(TimeZone, accepts_only_the_databases_zone_and_link_names) {
  struct Case {
    char const* name;
    bool accepted;
  };
  Case const cases[] = {
      {"UTC", true},
      {"Europe/Berlin", true},
      {"America/New_York", true},
      {"America/Argentina/Buenos_Aires", true},
      {"US/Eastern", true},
      {"Etc/GMT+5", true},
      {"utc", false},
      {"Europe/berlin", false},
      {"", false},
      {" UTC", false},
      {"UTC ", false},
      {"Not/AZone", false},
      {"../etc/passwd", false},
      {"Europe/../UTC", false},
      {"./UTC", false},
      {"/etc/passwd", false},
      {"/usr/share/zoneinfo/UTC", false},
      {"Europe//Berlin", false},
      {"Europe/Berlin/", false},
      {"posixrules", false},
      {"localtime", false},
      {"zone.tab", false},
      {"tzdata.zi", false},
      {"posix/Europe/Berlin", false},
      {"right/UTC", false},
      {"EST5EDT,M3.2.0,M11.1.0", false},
      {"Fixed/UTC+05:00", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(is_zone_name(c.name), c.accepted) << c.name;
    auto const loaded = TimeZone::load(c.name);
    EXPECT_EQ(loaded.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(loaded.error(), ZoneError::unknown_name) << c.name;
    }
  }
}

// pre reads the local time with the offset in force before the clock change and post with the one
// after it. For a unique time the three instants are equal.
struct LookupCase {
  char const* zone;
  std::chrono::local_seconds local;
  CivilKind kind;
  char const* pre;
  char const* transition;
  char const* post;
};

// In New York 02:30 is skipped on 9 March: at -05:00 it is 07:30 UTC and at -04:00 it is 06:30, so
// pre falls after the transition at 07:00 and post before it. On 2 November 01:30 occurs twice, at
// 05:30 and 06:30 UTC, and the order is reversed.
TEST(TimeZone, tells_unique_skipped_and_repeated_local_times_apart) {
  LookupCase const cases[] = {
      // New York springs forward at 02:00 on 2025-03-09 and falls back at 02:00 on 2025-11-02.
      {"America/New_York", local_at(2025, 3, 9, 2h + 30min), CivilKind::skipped, "2025-03-09T07:30:00Z",
       "2025-03-09T07:00:00Z", "2025-03-09T06:30:00Z"},
      {"America/New_York", local_at(2025, 11, 2, 1h + 30min), CivilKind::repeated, "2025-11-02T05:30:00Z",
       "2025-11-02T06:00:00Z", "2025-11-02T06:30:00Z"},
      {"America/New_York", local_at(2025, 7, 1, 12h), CivilKind::unique, "2025-07-01T16:00:00Z",
       "2025-07-01T16:00:00Z", "2025-07-01T16:00:00Z"},
      {"America/New_York", local_at(2025, 3, 9, 3h), CivilKind::unique, "2025-03-09T07:00:00Z",
       "2025-03-09T07:00:00Z", "2025-03-09T07:00:00Z"},
      // Berlin springs forward at 02:00 on 2025-03-30 and falls back at 03:00 on 2025-10-26.
      {"Europe/Berlin", local_at(2025, 3, 30, 2h + 30min), CivilKind::skipped, "2025-03-30T01:30:00Z",
       "2025-03-30T01:00:00Z", "2025-03-30T00:30:00Z"},
      {"Europe/Berlin", local_at(2025, 10, 26, 2h + 30min), CivilKind::repeated, "2025-10-26T00:30:00Z",
       "2025-10-26T01:00:00Z", "2025-10-26T01:30:00Z"},
      // A day plus 24 hours is the next day's midnight.
      {"Europe/Berlin", local_at(2025, 3, 1, 24h), CivilKind::unique, "2025-03-01T23:00:00Z",
       "2025-03-01T23:00:00Z", "2025-03-01T23:00:00Z"},
      {"UTC", local_at(2025, 3, 9, 2h + 30min), CivilKind::unique, "2025-03-09T02:30:00Z", "2025-03-09T02:30:00Z",
       "2025-03-09T02:30:00Z"},
  };
  for (auto const& c : cases) {
    auto const found = zone(c.zone).lookup(c.local);
    EXPECT_EQ(found.kind, c.kind) << c.zone << " " << c.pre;
    EXPECT_EQ(found.pre, utc_seconds(c.pre)) << c.zone << " " << c.pre;
    EXPECT_EQ(found.transition, utc_seconds(c.transition)) << c.zone << " " << c.pre;
    EXPECT_EQ(found.post, utc_seconds(c.post)) << c.zone << " " << c.pre;
  }
}

TEST(TimeZone, expresses_an_instant_in_local_time_with_its_offset) {
  auto const new_york = zone("America/New_York");
  // Half a second before the change the old offset still applies; at the change itself the clock
  // jumps from 02:00 to 03:00 with the new one.
  auto const before = new_york.to_local(utc("2025-03-09T06:59:59.500Z"));
  EXPECT_EQ(before.offset, -5h);
  EXPECT_EQ(before.local, std::chrono::local_time<std::chrono::nanoseconds>(local_at(2025, 3, 9, 1h + 59min + 59s)) + 500ms);
  auto const after = new_york.to_local(utc("2025-03-09T07:00:00Z"));
  EXPECT_EQ(after.offset, -4h);
  EXPECT_EQ(after.local, local_at(2025, 3, 9, 3h));
}

TEST(TimeZone, writes_rfc3339_with_the_zones_offset) {
  Instant const instant = utc("2025-03-01T01:00:00.250Z");
  EXPECT_EQ(format_rfc3339_in_zone(instant, zone("Asia/Kolkata")), "2025-03-01T06:30:00.250+05:30");
  EXPECT_EQ(format_rfc3339_in_zone(instant, zone("America/New_York")), "2025-02-28T20:00:00.250-05:00");
  EXPECT_EQ(format_rfc3339_in_zone(instant, TimeZone::utc()), "2025-03-01T01:00:00.250+00:00");
  EXPECT_EQ(format_rfc3339_in_zone(utc("2025-07-01T12:00:00Z"), zone("Europe/Berlin")), "2025-07-01T14:00:00+02:00");
}

TEST(TimeZone, formats_local_time_through_a_pattern) {
  Instant const instant = utc("2025-03-01T08:00:00.250Z");
  auto const berlin = zone("Europe/Berlin");
  EXPECT_EQ(berlin.format(instant, "%Y%m%d-%H%M%E3S"), "20250301-090000.250");
  EXPECT_EQ(berlin.format(instant, "%Y-%m-%d %H:%M:%E3S"), "2025-03-01 09:00:00.250");
  EXPECT_EQ(TimeZone::utc().format(instant, "%Y%m%d-%H%M%S"), "20250301-080000");
}

// Auckland is 13 hours ahead on this date, so noon UTC is 01:00 on the 2nd; Los Angeles is 8
// behind, so 05:00 UTC is 21:00 the day before.
TEST(TimeZone, the_local_date_follows_the_zone) {
  EXPECT_EQ(format_date(utc("2025-03-01T12:00:00Z"), zone("Pacific/Auckland")), "2025-03-02");
  EXPECT_EQ(format_date(utc("2025-03-01T05:00:00Z"), zone("America/Los_Angeles")), "2025-02-28");
  EXPECT_EQ(format_date(utc("2025-03-01T05:00:00Z"), TimeZone::utc()), "2025-03-01");
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    if (char const* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Asia/Tokyo", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // Empty when TZ was not set, which TearDown restores by unsetting it, not by setting an empty
  // value.
  std::optional<std::string> saved_;
};

// Tokyo is nine hours ahead, so 15:00 UTC is midnight and one second earlier still has the old
// date. The local zone has to be looked up after SetUp has set TZ.
TEST_F(LocalZone, the_day_log_date_is_the_system_zones_date) {
  EXPECT_EQ(format_local_date(utc("2025-03-01T14:59:59Z")), "2025-03-01");
  EXPECT_EQ(format_local_date(utc("2025-03-01T15:00:00Z")), "2025-03-02");
  EXPECT_EQ(format_rfc3339_in_zone(utc("2025-03-01T15:00:00Z"), TimeZone::local()), "2025-03-02T00:00:00+09:00");
}

}  // namespace
