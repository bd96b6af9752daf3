#pragma once

// IANA time zones from the system's time-zone database, and civil (wall-clock) time in
// them. A name is accepted only when it is one of the database's zone or link names,
// matched exactly and case-sensitively ("UTC", "Europe/Berlin"; not "utc", not
// "posixrules", not a path): names come from records and user input, and the zone loader
// on its own would read any file it is pointed at.
//
// A TimeZone is an immutable handle; copies share the loaded rules, and any thread may
// use one at the same time as others.

#include "time/instant.hpp"
#include "time/rfc3339.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillop::time {

// True when `name` is a zone or link name of the system's time-zone database.
bool is_zone_name(std::string_view name);

enum class ZoneError {
  unknown_name,  // not a zone name of the database (see `is_zone_name`)
  load_failed,   // a known name whose rules could not be read
};

// What a local (wall-clock) time is in a zone.
enum class CivilKind {
  unique,    // exactly one instant has this local time
  skipped,   // the clock jumped over it (spring forward)
  repeated,  // the clock passed it twice (fall back)
};

// The answer to "which instant has this local time". For `unique` the three instants are
// equal. For `skipped` and `repeated`: `pre` reads the local time with the offset in force
// before the change, `post` with the offset after it, and `transition` is the instant of the
// change. A skipped 02:30 in New York (02:00 jumps to 03:00) has pre 07:30Z, transition
// 07:00Z, post 06:30Z; a repeated 01:30 has pre 05:30Z (the first pass), post 06:30Z.
struct CivilLookup {
  CivilKind kind = CivilKind::unique;
  std::chrono::sys_seconds pre;
  std::chrono::sys_seconds transition;
  std::chrono::sys_seconds post;
};

// An instant as local time in a zone.
struct ZonedTime {
  std::chrono::local_time<std::chrono::nanoseconds> local;
  std::chrono::seconds offset;  // east of UTC
};

class TimeZone {
 public:
  // Loads the zone named `name`. Fails with `unknown_name` unless `is_zone_name(name)`.
  static std::expected<TimeZone, ZoneError> load(std::string_view name);
  static TimeZone utc();
  // The system's local zone: the TZ variable when set, else /etc/localtime; UTC when
  // neither gives a zone.
  static TimeZone local();

  // The name the zone was loaded by ("UTC" for `utc()`; the local zone's name may be a
  // file name such as "localtime").
  std::string const& name() const;

  ZonedTime to_local(Instant instant) const;

  // The instants with local time `local` (a count of local seconds, so a day plus 24 hours
  // is midnight of the next day).
  CivilLookup lookup(std::chrono::local_seconds local) const;

  // The instant as local time in this zone through a strftime-style pattern. Besides the
  // usual conversions: %Ez gives the offset as +hh:mm, %E3S (%E6S, %E9S) the seconds with
  // that many fraction digits ("%Y%m%d-%H%M%E3S" gives "20250301-090000.250"), %E*S the
  // seconds with the fewest fraction digits needed.
  std::string format(Instant instant, std::string const& pattern) const;

 private:
  struct Rules;
  explicit TimeZone(std::shared_ptr<Rules const> rules);

  std::shared_ptr<Rules const> rules_;
};

// The instant in RFC 3339 form at the zone's offset at that instant
// ("2025-03-01T09:00:00.250+01:00"); UTC is written "+00:00".
std::string format_rfc3339_in_zone(Instant instant, TimeZone const& zone,
                                   FractionDigits fraction = FractionDigits::fewest);

// The local date of `instant` in `zone` as YYYY-MM-DD.
std::string format_date(Instant instant, TimeZone const& zone);

// The local date of `instant` in the system's local zone as YYYY-MM-DD: the date of the
// day log and of daily notes.
std::string format_local_date(Instant instant);

}  // namespace quillop::time
