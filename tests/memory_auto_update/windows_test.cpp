/*
 * Checks the update window arithmetic with tables of wall-clock instants: parsing times of day,
 * deciding whether now is inside a window, and choosing the next or first start. Each case sets
 * its own manual clock from UTC text and, where logging matters, opens its own log capture, so no
 * state passes between cases. The zone comes from the update settings, then from the heartbeat's
 * active hours, then defaults to Asia/Shanghai. The functions differ on bad input: the membership
 * check reads unreadable times as 00:00 and 06:00, while the first start reads them as 21:00 and
 * 09:00.
 */
#include "memory_auto_update/windows.hpp"

#include "runtime/clock.hpp"
#include "support/log_capture.hpp"
#include "time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillop::memory_auto_update {
namespace {

using agent_config::ActiveHours;
using agent_config::HeartbeatConfig;
using agent_config::MemoryAutoUpdateConfig;
using test_support::LogCapture;

// A manual clock whose wall-clock time is `utc` (RFC 3339).
struct ClockAt {
  // An unparsable text is reported with EXPECT, since ASSERT returns from the enclosing function
  // and cannot be used in a constructor. The clock then falls back to the epoch so that
  // construction can finish. Milliseconds are kept, which the cases with .250 and .125 rely on.
  explicit ClockAt(std::string const& utc) {
    auto const instant = time::parse_rfc3339_instant(utc);
    EXPECT_TRUE(instant) << utc;
    clock.set_system_now(std::chrono::milliseconds(instant ? time::unix_millis(*instant) : 0));
  }
  runtime::ManualClock clock;
};

// Texts are stored without any check, so the tables can pass unreadable times and unknown zones. A
// nullopt zone leaves the setting absent, which is what triggers the fallbacks.
MemoryAutoUpdateConfig window(std::string start, std::string end, std::optional<std::string> zone) {
  MemoryAutoUpdateConfig settings;
  settings.update_window_start = std::move(start);
  settings.update_window_end = std::move(end);
  settings.update_window_timezone = std::move(zone);
  return settings;
}

// With nullopt this builds a heartbeat that exists but has no active hours, a different case from
// no heartbeat at all. The hours 09:00 to 21:00 never reach an expected value below; the zone is
// what gets borrowed.
HeartbeatConfig heartbeat_in(std::optional<std::string> zone) {
  HeartbeatConfig heartbeat;
  if (zone)
    heartbeat.active_hours = ActiveHours{.start = "09:00", .end = "21:00", .timezone = *zone};
  else
    heartbeat.active_hours = std::nullopt;
  return heartbeat;
}

TEST(ParseHhmm, reads_hours_and_minutes_and_nothing_else) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  };
  // The result is minutes since midnight: 21:00 gives 21 * 60 = 1260 and 9:5 gives 9 * 60 + 5 =
  // 545. Single digits and a leading plus are accepted; spaces, a minus, a missing part and a
  // third part are not. 4294967296 is two to the power 32, so it must be refused and not wrap
  // round to hour 0. Empty braces stand for nullopt.
  Case const cases[] = {
      {"21:00", 1260}, {"9:5", 545},         {"+9:30", 570},        {"00:00", 0},         {"23:59", 1439},
      {"24:00", {}},   {"12:60", {}},        {" 9:00", {}},         {"09:00:00", {}},     {"0930", {}},
      {":30", {}},     {"12:", {}},          {"-1:00", {}},         {"4294967296:00", {}}, {"9 :00", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.expected) << c.text;
}

TEST(UpdateWindow, holds_the_minutes_from_start_up_to_end_in_the_chosen_zone) {
  struct Case {
    std::string name;
    MemoryAutoUpdateConfig settings;
    std::string now;
    bool inside;
  };
  // The start, minute 1260, is greater than the end, minute 540, so this window runs across
  // midnight: inside means at or after 21:00 or before 09:00.
  auto const utc_default = window("21:00", "09:00", "UTC");
  // The start minute is inside and the end minute is outside. Shanghai is UTC+8, so 13:00Z is its
  // 21:00; Berlin in January is UTC+1, so 08:00Z is its 09:00. An unreadable start becomes 00:00,
  // which turns "bad" to 05:00 into a window within one day, and 23:00 is then outside it.
  Case const cases[] = {
      {"20:59 before the default window", utc_default, "2025-03-03T20:59:59.999Z", false},
      {"21:00 opens it", utc_default, "2025-03-03T21:00:00Z", true},
      {"08:59 still inside", utc_default, "2025-03-04T08:59:00Z", true},
      {"09:00 closes it", utc_default, "2025-03-04T09:00:00Z", false},
      {"no zone: 21:00 in Shanghai", MemoryAutoUpdateConfig{}, "2025-03-03T13:00:00Z", true},
      {"no zone: 20:59 in Shanghai", MemoryAutoUpdateConfig{}, "2025-03-03T12:59:00Z", false},
      {"an equal start and end is empty", window("09:00", "09:00", "UTC"), "2025-03-03T09:00:00Z", false},
      {"an equal start and end is empty at any time", window("09:00", "09:00", "UTC"), "2025-03-03T23:00:00Z", false},
      {"an unreadable start reads 00:00", window("bad", "05:00", "UTC"), "2025-03-03T04:59:00Z", true},
      {"an unreadable start, after the end", window("bad", "05:00", "UTC"), "2025-03-03T05:00:00Z", false},
      {"an unreadable start, late evening", window("bad", "05:00", "UTC"), "2025-03-03T23:00:00Z", false},
      {"both unreadable: 00:00 to 06:00", window("x", "y", "UTC"), "2025-03-03T05:59:00Z", true},
      {"both unreadable, at 06:00", window("x", "y", "UTC"), "2025-03-03T06:00:00Z", false},
      {"a day window", window("09:00", "17:00", "Europe/Berlin"), "2025-01-15T08:00:00Z", true},
      {"a day window before its start", window("09:00", "17:00", "Europe/Berlin"), "2025-01-15T07:59:00Z", false},
  };
  for (auto const& c : cases) {
    ClockAt at(c.now);
    LogCapture capture;
    EXPECT_EQ(is_in_update_window(c.settings, at.clock), c.inside) << c.name;
    // Valid zones must not warn, and neither must the cases with unreadable times, which fall back
    // without this message.
    EXPECT_EQ(capture.count("invalid timezone"), 0U) << c.name;
  }
}

TEST(UpdateWindow, an_invalid_zone_counts_as_inside_and_is_logged_each_call) {
  ClockAt at("2025-03-03T12:00:00Z");
  // The second name is a real zone in the wrong letter case, so zone lookup is case sensitive.
  // Elements are converted to std::string so that the expected message can be joined with plus.
  for (std::string const zone : {"Mars/Olympus", "asia/shanghai"}) {
    LogCapture capture;
    // Start and end are equal, so this window is empty in a valid zone. A true result can
    // therefore come only from the rule for invalid zones.
    EXPECT_TRUE(is_in_update_window(window("09:00", "09:00", zone), at.clock)) << zone;
    EXPECT_TRUE(is_in_update_window(window("09:00", "09:00", zone), at.clock)) << zone;
    // Two calls give two warnings: the message is not held back after the first time.
    EXPECT_EQ(capture.count(log::LogLevel::warn,
                            "[memory-auto-update] invalid timezone '" + zone + "', assuming in-window"),
              2U)
        << zone;
  }
}

TEST(NextScanStart, is_soon_inside_the_window_else_the_next_window_start) {
  struct Case {
    std::string name;
    MemoryAutoUpdateConfig settings;
    std::string now;
    std::string expected;
  };
  // An empty window never contains now, so these cases take the path that looks for the next
  // start, even at 09:00 itself.
  auto const daily = window("09:00", "09:00", "Asia/Shanghai");
  // Inside the window the answer is now plus ten seconds; outside it is today's local start, or
  // that instant plus 24 hours once it has been reached. For example 22:00Z on 2 March is 06:00 on
  // 3 March in Shanghai; that day's 01:00 is 17:00Z on 2 March, and a day later gives 17:00Z on 3
  // March. A local start that the clock change skips or repeats has no single instant, so the
  // answer is now plus one minute.
  Case const cases[] = {
      {"10:00 local: today's 21:00", MemoryAutoUpdateConfig{}, "2025-03-03T02:00:00Z", "2025-03-03T13:00:00+00:00"},
      {"22:00 local: in ten seconds", MemoryAutoUpdateConfig{}, "2025-03-03T14:00:00.250Z",
       "2025-03-03T14:00:10.250+00:00"},
      {"06:00 after a 01:00 to 05:00 window: today's 01:00 plus a day", window("01:00", "05:00", "Asia/Shanghai"),
       "2025-03-02T22:00:00Z", "2025-03-03T17:00:00+00:00"},
      {"empty window before 09:00: today's 09:00", daily, "2025-03-03T00:59:00Z", "2025-03-03T01:00:00+00:00"},
      {"empty window at 09:00: plus a day", daily, "2025-03-03T01:00:00Z", "2025-03-04T01:00:00+00:00"},
      {"empty window after 09:00: plus a day", daily, "2025-03-03T02:30:00Z", "2025-03-04T01:00:00+00:00"},
      {"an invalid zone: in ten seconds", window("21:00", "09:00", "Mars/Olympus"), "2025-03-03T02:00:00Z",
       "2025-03-03T02:00:10+00:00"},
      {"a start the clock skips today: in a minute", window("02:30", "03:00", "Europe/Berlin"),
       "2025-03-30T00:00:00Z", "2025-03-30T00:01:00+00:00"},
      {"a start the clock passes twice today: in a minute", window("02:30", "02:45", "Europe/Berlin"),
       "2025-10-25T23:00:00Z", "2025-10-25T23:01:00+00:00"},
      // Across the spring change, a fixed 24 hours: 21:00 CET yesterday is 22:00 CEST today.
      {"a fixed day, not the same local time", window("21:00", "22:00", "Europe/Berlin"), "2025-03-29T21:30:00Z",
       "2025-03-30T20:00:00+00:00"},
  };
  for (auto const& c : cases) {
    ClockAt at(c.now);
    LogCapture capture;
    // The formatted text shows milliseconds when they are not zero, as in 10.250, and leaves them
    // out otherwise.
    EXPECT_EQ(format_start_at(next_scan_start_at(c.settings, at.clock)), c.expected) << c.name;
    // The table includes an invalid zone, so this also fixes that choosing the next scan is silent
    // there, while the membership check warns.
    EXPECT_TRUE(capture.lines().empty()) << c.name;
  }
}

// The base is now plus the interval in minutes. A base inside the window is returned as it is;
// otherwise the start moves forward to the next window start in the chosen zone.
TEST(FirstStartAt, aligns_the_first_start_to_the_window_after_the_interval) {
  struct Case {
    std::string name;
    std::uint32_t interval;
    // Settings and heartbeat are both optional. Without settings the window is 21:00 to 09:00, and
    // the zone is looked for in the heartbeat before Shanghai is used.
    std::optional<MemoryAutoUpdateConfig> settings;
    std::optional<HeartbeatConfig> heartbeat;
    std::string now;
    std::string expected;
  };
  // 4320 minutes are three days: Monday 12:00 in Shanghai leads to Thursday 12:00, outside the
  // window, so the start is Thursday 21:00, which is 13:00Z. An interval of 0 counts as five
  // minutes. Clock changes are resolved here and not answered with a one-minute delay: Berlin's
  // missing 02:30 becomes 03:00 CEST, 01:00Z, and its repeated 02:30 takes the earlier pass,
  // 00:30Z.
  Case const cases[] = {
      {"Monday 12:00 Shanghai, three days: Thursday 21:00", 4320, {}, {}, "2025-03-03T04:00:00Z",
       "2025-03-06T13:00:00+00:00"},
      {"Monday 22:00 Shanghai: the base, already inside", 4320, {}, {}, "2025-03-03T14:00:00Z",
       "2025-03-06T14:00:00+00:00"},
      {"no interval: five minutes", 0, {}, {}, "2025-03-03T14:00:00.5Z", "2025-03-03T14:05:00.500+00:00"},
      {"five minutes", 5, {}, {}, "2025-03-03T14:00:00.5Z", "2025-03-03T14:05:00.500+00:00"},
      {"the molt's two weeks", 20160, {}, {}, "2025-03-03T04:00:00Z", "2025-03-17T13:00:00+00:00"},
      {"the heartbeat's zone", 4320, {}, heartbeat_in("Europe/Berlin"), "2025-03-03T11:00:00Z",
       "2025-03-06T20:00:00+00:00"},
      {"a heartbeat without active hours: Shanghai", 4320, {}, heartbeat_in(std::nullopt), "2025-03-03T04:00:00Z",
       "2025-03-06T13:00:00+00:00"},
      {"the settings' zone before the heartbeat's", 4320, window("21:00", "09:00", "UTC"),
       heartbeat_in("Europe/Berlin"), "2025-03-03T12:00:00Z", "2025-03-06T21:00:00+00:00"},
      {"an unreadable start reads 21:00", 5, window("bad", "05:00", "UTC"), {}, "2025-03-03T19:55:00Z",
       "2025-03-03T21:00:00+00:00"},
      {"an unreadable start, inside until 05:00", 5, window("bad", "05:00", "UTC"), {}, "2025-03-03T04:50:00Z",
       "2025-03-03T04:55:00+00:00"},
      {"both unreadable: 21:00 to 09:00", 5, window("x", "y", "UTC"), {}, "2025-03-03T08:50:00Z",
       "2025-03-03T08:55:00+00:00"},
      {"a day window before its start: that day", 5, window("09:00", "17:00", "UTC"), {}, "2025-03-03T06:00:00Z",
       "2025-03-03T09:00:00+00:00"},
      {"a day window after its end: the next day", 5, window("09:00", "17:00", "UTC"), {}, "2025-03-03T18:00:00Z",
       "2025-03-04T09:00:00+00:00"},
      {"an empty window: its start the next day", 5, window("09:00", "09:00", "UTC"), {}, "2025-03-03T10:00:00Z",
       "2025-03-04T09:00:00+00:00"},
      {"Berlin's skipped 02:30: 03:00", 5, window("02:30", "05:00", "Europe/Berlin"), {}, "2025-03-29T23:55:00Z",
       "2025-03-30T01:00:00+00:00"},
      {"Berlin's repeated 02:30: the first pass", 5, window("02:30", "05:00", "Europe/Berlin"), {},
       "2025-10-25T22:55:00Z", "2025-10-26T00:30:00+00:00"},
  };
  for (auto const& c : cases) {
    ClockAt at(c.now);
    LogCapture capture;
    EXPECT_EQ(first_start_at(c.interval, c.settings, c.heartbeat, at.clock), c.expected) << c.name;
    // Falling back from unreadable times is silent in this function too.
    EXPECT_TRUE(capture.lines().empty()) << c.name;
  }
}

TEST(FirstStartAt, an_invalid_zone_keeps_the_unaligned_start_and_is_logged) {
  struct Case {
    std::optional<MemoryAutoUpdateConfig> settings;
    std::optional<HeartbeatConfig> heartbeat;
    std::string zone;
  };
  // The bad zone comes once from the settings and once from the heartbeat, so both sources are
  // covered.
  Case const cases[] = {
      {window("21:00", "09:00", "Mars/Olympus"), {}, "Mars/Olympus"},
      {{}, heartbeat_in("asia/shanghai"), "asia/shanghai"},
  };
  for (auto const& c : cases) {
    ClockAt at("2025-03-03T04:00:00.125Z");
    LogCapture capture;
    // Three days after the given instant, with its .125 seconds kept. In Shanghai that is 12:00,
    // outside the default window, so an aligned start would have been a different time.
    EXPECT_EQ(first_start_at(4320, c.settings, c.heartbeat, at.clock), "2025-03-06T04:00:00.125+00:00") << c.zone;
    EXPECT_EQ(capture.count(log::LogLevel::warn,
                            "[memory-evolution] invalid timezone '" + c.zone + "'; using unaligned first start"),
              1U)
        << c.zone;
  }
}

TEST(Windows, the_zone_falls_back_to_the_heartbeat_then_to_shanghai) {
  struct Case {
    std::string name;
    MemoryAutoUpdateConfig settings;
    std::optional<HeartbeatConfig> heartbeat;
    // Nullopt means that the fallback left the zone absent; the Shanghai default is not written
    // into the settings.
    std::optional<std::string> zone_after;
  };
  Case const cases[] = {
      {"the heartbeat's zone fills an absent one", MemoryAutoUpdateConfig{}, heartbeat_in("Europe/Berlin"),
       "Europe/Berlin"},
      {"a zone of its own stays", window("21:00", "09:00", "UTC"), heartbeat_in("Europe/Berlin"), "UTC"},
      {"a heartbeat without active hours", MemoryAutoUpdateConfig{}, heartbeat_in(std::nullopt), std::nullopt},
      {"no heartbeat", MemoryAutoUpdateConfig{}, std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    // The fallback changes its argument in place, so it works on a copy and the table entry stays
    // as declared.
    auto settings = c.settings;
    apply_heartbeat_timezone_fallback(settings, c.heartbeat);
    EXPECT_EQ(settings.update_window_timezone, c.zone_after) << c.name;
    // Shanghai is supplied at this later step, when the recurring window is built from settings
    // that still have no zone.
    EXPECT_EQ(recurring_window(settings).timezone, c.zone_after.value_or("Asia/Shanghai")) << c.name;
  }

  // After the fallback the window is Berlin's: 06:00 in Berlin is 13:00 in Shanghai.
  auto settings = MemoryAutoUpdateConfig{};
  apply_heartbeat_timezone_fallback(settings, heartbeat_in("Europe/Berlin"));
  ClockAt at("2025-01-15T05:00:00Z");
  // The same instant is inside for Berlin, at 06:00 before the 09:00 end, and outside for the
  // Shanghai default, at 13:00. This shows that the borrowed zone takes part in the decision and
  // is not just stored.
  EXPECT_TRUE(is_in_update_window(settings, at.clock));
  EXPECT_FALSE(is_in_update_window(MemoryAutoUpdateConfig{}, at.clock));
  // 09:00Z is 10:00 in Berlin, after the window has closed, so the next start is 21:00 there,
  // which is 20:00Z in winter. The temporary clock lives until the end of the whole expression,
  // long enough for the call.
  EXPECT_EQ(format_start_at(next_scan_start_at(settings, ClockAt("2025-01-15T09:00:00Z").clock)),
            "2025-01-15T20:00:00+00:00");
}

TEST(Windows, recurring_windows_copy_the_texts_as_they_stand) {
  using task_center::RecurringWindow;
  // Neither the times nor the zone are checked or replaced here, so "25:00" and an unknown zone
  // pass through. Replacing unreadable times is left to the functions that calculate with them.
  EXPECT_EQ(recurring_window(window("bad", "25:00", "Mars/Olympus")),
            (RecurringWindow{.timezone = "Mars/Olympus", .start = "bad", .end = "25:00"}));
  EXPECT_EQ(recurring_window(MemoryAutoUpdateConfig{}),
            (RecurringWindow{.timezone = "Asia/Shanghai", .start = "21:00", .end = "09:00"}));
  EXPECT_EQ(evolution_recurring_window(std::nullopt, std::nullopt),
            (RecurringWindow{.timezone = "Asia/Shanghai", .start = "21:00", .end = "09:00"}));
  // Only the zone is taken from the heartbeat; its own 09:00 to 21:00 hours do not become the
  // window.
  EXPECT_EQ(evolution_recurring_window(std::nullopt, heartbeat_in("Europe/Berlin")),
            (RecurringWindow{.timezone = "Europe/Berlin", .start = "21:00", .end = "09:00"}));
  EXPECT_EQ(evolution_recurring_window(window("1:00", "x", std::nullopt), heartbeat_in(std::nullopt)),
            (RecurringWindow{.timezone = "Asia/Shanghai", .start = "1:00", .end = "x"}));
  // A zone in the settings wins even when its name is not valid, so a usable heartbeat zone does
  // not stand in for a mistyped one.
  EXPECT_EQ(evolution_recurring_window(window("1:00", "2:00", "asia/shanghai"), heartbeat_in("Europe/Berlin")),
            (RecurringWindow{.timezone = "asia/shanghai", .start = "1:00", .end = "2:00"}));
}

}  // namespace
}  // namespace quillop::memory_auto_update
