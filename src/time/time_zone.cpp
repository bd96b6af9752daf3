/*
 * Checks zone names against the installed time zone database and converts instants to local time
 * and back through cctz. A name passes the shape test, then the database's list or, without one, a
 * look at the zone file; only then does load hand it to cctz. Each TimeZone shares an immutable
 * Rules object, so copies are cheap and the conversions read without changing anything. The date
 * and RFC 3339 writers build on to_local.
 */
#include "time/time_zone.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace quillop::time {

// What a TimeZone points to: the name to report and the cctz handle that does the lookups.
struct TimeZone::Rules {
  std::string name;
  cctz::time_zone zone;
};

namespace {

// The same folder the zone loader reads.
std::string zoneinfo_dir() {
  char const* configured = std::getenv("TZDIR");
  // An empty TZDIR counts as unset; otherwise the paths built from it would start at the
  // filesystem root.
  if (configured != nullptr && configured[0] != '\0') return configured;
  return "/usr/share/zoneinfo";
}

// Only the characters zone names use; no component empty or starting with a dot, so
// nothing here can climb out of the zone folder or name a hidden file.
bool has_zone_name_shape(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  char previous = '/';
  for (char const c : name) {
    bool const allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '-' || c == '+' || c == '/';
    if (!allowed) return false;
    if (previous == '/' && c == '/') return false;
    previous = c;
  }
  return name.find("/.") == std::string_view::npos && name.front() != '.';
}

// The zone and link names listed in the database's source summary ("Z name ..." and
// "L target name" lines of tzdata.zi). Empty when that file cannot be read.
std::unordered_set<std::string> read_listed_zone_names() {
  std::unordered_set<std::string> names;
  std::ifstream in(zoneinfo_dir() + "/tzdata.zi");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first >> second;
    // A zone line carries its name second and a link line third. Rule lines and the continuation
    // lines of a zone start differently and add nothing.
    if (kind == "Z" && !first.empty()) names.insert(first);
    if (kind == "L" && !second.empty()) names.insert(second);
  }
  return names;
}

// Read once, on the first call, and kept for the life of the process; later changes to TZDIR or
// the file are not seen. An empty result is kept too.
std::unordered_set<std::string> const& listed_zone_names() {
  static std::unordered_set<std::string> const names = read_listed_zone_names();
  return names;
}

// Without the summary file: a compiled zone file (magic "TZif") that is not one of the
// database's helper entries.
bool is_compiled_zone_file(std::string const& name) {
  if (name == "posixrules" || name == "localtime" || name.starts_with("posix/") ||
      name.starts_with("right/")) {
    return false;
  }
  std::ifstream in(zoneinfo_dir() + "/" + name, std::ios::binary);
  char magic[4] = {};
  // A missing file or one shorter than four bytes fails the read and is no zone.
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

CivilKind to_kind(cctz::time_zone::civil_lookup::civil_kind kind) {
  switch (kind) {
    case cctz::time_zone::civil_lookup::SKIPPED: return CivilKind::skipped;
    case cctz::time_zone::civil_lookup::REPEATED: return CivilKind::repeated;
    case cctz::time_zone::civil_lookup::UNIQUE: break;
  }
  return CivilKind::unique;
}

}  // namespace

bool is_zone_name(std::string_view name) {
  // The shape comes first because the fallback below joins the name to a folder path.
  if (!has_zone_name_shape(name)) return false;
  auto const& listed = listed_zone_names();
  // A list that was read decides alone: a zone file on disk that it does not name is refused.
  if (!listed.empty()) return listed.contains(std::string(name));
  return is_compiled_zone_file(std::string(name));
}

TimeZone::TimeZone(std::shared_ptr<Rules const> rules) : rules_(std::move(rules)) {}

std::expected<TimeZone, ZoneError> TimeZone::load(std::string_view name) {
  if (!is_zone_name(name)) return std::unexpected(ZoneError::unknown_name);
  auto rules = std::make_shared<Rules>();
  rules->name = std::string(name);
  // On failure cctz sets the zone to UTC, so the result must be tested or a broken zone would pass
  // as UTC.
  if (!cctz::load_time_zone(rules->name, &rules->zone)) return std::unexpected(ZoneError::load_failed);
  return TimeZone(std::move(rules));
}

// Needs no database file; every call shares the one Rules object built on first use.
TimeZone TimeZone::utc() {
  static auto const rules = std::make_shared<Rules const>(Rules{"UTC", cctz::utc_time_zone()});
  return TimeZone(rules);
}

// Asks cctz anew on each call. The name is whatever cctz reports and does not go through
// is_zone_name.
TimeZone TimeZone::local() {
  auto zone = cctz::local_time_zone();
  auto name = zone.name();
  return TimeZone(std::make_shared<Rules const>(Rules{std::move(name), zone}));
}

std::string const& TimeZone::name() const { return rules_->name; }

ZonedTime TimeZone::to_local(Instant instant) const {
  // Offsets are looked up by whole second. Flooring keeps half a second before the epoch in second
  // -1; truncation would move it to 0, perhaps across a transition. The fraction survives because
  // the offset is added to the full instant.
  auto const whole = std::chrono::floor<std::chrono::seconds>(instant);
  std::chrono::seconds const offset(rules_->zone.lookup(whole).offset);
  return {
      .local = std::chrono::local_time<std::chrono::nanoseconds>(instant.time_since_epoch() + offset),
      .offset = offset,
  };
}

// For a unique time cctz gives the same instant three times. Around a transition, `pre` applies
// the offset in force before it and `post` the one after. When the clock jumps from 02:00 to
// 03:00, the skipped 02:30 therefore has `pre` half an hour after the transition and `post` half
// an hour before it.
CivilLookup TimeZone::lookup(std::chrono::local_seconds local) const {
  // Civil arithmetic in seconds, with no zone involved: 86'400 gives 1970-01-02 00:00:00.
  cctz::civil_second const civil = cctz::civil_second(1970, 1, 1, 0, 0, 0) + local.time_since_epoch().count();
  auto const found = rules_->zone.lookup(civil);
  return {
      .kind = to_kind(found.kind),
      .pre = found.pre,
      .transition = found.trans,
      .post = found.post,
  };
}

std::string format_rfc3339_in_zone(Instant instant, TimeZone const& zone, FractionDigits fraction) {
  return format_rfc3339_with_offset(instant, zone.to_local(instant).offset, fraction);
}

// The pattern takes strftime conversions and cctz's own, such as "%Ez" for an offset with a colon.
std::string TimeZone::format(Instant instant, std::string const& pattern) const {
  return cctz::format(pattern, instant, rules_->zone);
}

std::string format_date(Instant instant, TimeZone const& zone) {
  // The day is cut from local time, not UTC: 2025-03-01T23:30Z at +01:00 is dated 2025-03-02. The
  // next line only relabels the day count and shifts nothing.
  auto const day = std::chrono::floor<std::chrono::days>(zone.to_local(instant).local);
  std::chrono::year_month_day const date{std::chrono::sys_days(day.time_since_epoch())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string format_local_date(Instant instant) { return format_date(instant, TimeZone::local()); }

}  // namespace quillop::time
