/*
 * Turns a cron expression of five, six or seven fields into the 7-field form and finds its next
 * fire time in a time zone. Five-field expressions count the days from Sunday as 0, the 7-field
 * form from Sunday as 1, so their day-of-week field is read into a set of days and written out
 * again. A day field that cannot be read this way goes on unchanged for the parser to judge; other
 * failures come back as error text.
 */
#include "cron_task/validation.hpp"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "cron_task/cron_expression.hpp"
#include "text/white_space.hpp"
#include "time/time_zone.hpp"

namespace quillop::cron_task {

namespace {

// A day name in the classic numbering (SUN or SUNDAY = 0 .. SAT or SATURDAY = 6), any case.
std::optional<std::uint64_t> classic_day_name(std::string_view text) {
  constexpr std::array<std::string_view, 7> names = {
      "SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY",
  };
  // Folds ASCII letters by hand, so the result does not depend on the locale. `upper` must already
  // be in capitals.
  auto const same = [](std::string_view candidate, std::string_view upper) {
    if (candidate.size() != upper.size()) return false;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      char const c = candidate[i];
      char const folded = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      if (folded != upper[i]) return false;
    }
    return true;
  };
  // Takes the full name or its first three letters and nothing between: "TUE" gives 2, "TUES"
  // gives nothing.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same(text, names[i]) || same(text, names[i].substr(0, 3))) return i;
  }
  return std::nullopt;
}

// The days of a classic day-of-week field (0 to 7), or nothing when the field is to reach
// the parser as written. Day names count as their classic numbers so that a field mixing
// them with numbers ("1,WED") is renumbered whole; a field that names its days only
// ("MON-FRI") means the same in both notations and is left alone.
std::optional<std::bitset<8>> classic_days(std::string_view field) {
  bool saw_number = false;
  bool saw_name = false;
  // Notes which notation was used, over the whole field and not just one part. A number above 7
  // passes here and is refused by the range check below.
  auto const day = [&](std::string_view text) -> std::optional<std::uint64_t> {
    if (auto number = read_unsigned_decimal(text)) {
      saw_number = true;
      return number;
    }
    if (auto named = classic_day_name(text)) {
      saw_name = true;
      return named;
    }
    return std::nullopt;
  };

  std::bitset<8> days;
  std::size_t begin = 0;
  while (true) {
    std::size_t const comma = field.find(',', begin);
    std::string_view const part =
        field.substr(begin, comma == std::string_view::npos ? field.npos : comma - begin);
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t step = 1;
    if (part == "*") {
      start = 0;
      end = 6;
    } else if (auto const slash = part.find('/'); slash != std::string_view::npos) {
      std::string_view const base = part.substr(0, slash);
      auto const step_value = read_unsigned_decimal(part.substr(slash + 1));
      // A step of 0 would keep the loop below from ever advancing.
      if (!step_value || *step_value < 1) return std::nullopt;
      step = *step_value;
      if (base == "*") {
        start = 0;
        end = 6;
      } else if (auto const dash = base.find('-'); dash != std::string_view::npos) {
        auto const first = day(base.substr(0, dash));
        auto const last = day(base.substr(dash + 1));
        if (!first || !last) return std::nullopt;
        start = *first;
        end = *last;
      } else {
        auto const first = day(base);
        if (!first) return std::nullopt;
        start = *first;
        // A single start with a step runs on to 7, so "5/1" is Friday, Saturday and, as 7, Sunday.
        end = 7;
      }
    } else if (auto const dash = part.find('-'); dash != std::string_view::npos) {
      auto const first = day(part.substr(0, dash));
      auto const last = day(part.substr(dash + 1));
      if (!first || !last) return std::nullopt;
      start = *first;
      end = *last;
    } else {
      auto const single = day(part);
      if (!single) return std::nullopt;
      start = *single;
      end = *single;
    }
    // bitset<8>::set throws beyond 7, so the bounds are checked first. Ranges do not wrap: "FRI-1"
    // is 5 to 1 and leaves the whole field as written, while "5-7" works because Sunday is also 7.
    if (start > 7 || end > 7 || start > end) return std::nullopt;
    for (std::uint64_t value = start; value <= end; value += step) days.set(value);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  // Steps are read without `day`, so "MON-FRI/2" still counts as names only. A lone "*" sets
  // neither flag and goes on to be renumbered.
  if (saw_name && !saw_number) return std::nullopt;
  return days;
}

// The classic day-of-week field in the 7-field numbering (Sunday 0 or 7 becomes 1, Monday
// to Saturday 1-6 become 2-7), written compactly: "*" for every day, runs of three or more
// as ranges.
std::string rewrite_classic_day_of_week(std::string_view field) {
  auto const classic = classic_days(field);
  if (!classic) return std::string(field);
  std::bitset<8> days;  // bits 1 to 7 in the 7-field numbering
  for (unsigned value = 0; value <= 7; ++value) {
    // Both classic Sundays fall on bit 1, so "0,7" becomes one day.
    if (classic->test(value)) days.set(value == 0 || value == 7 ? 1 : value + 1);
  }
  if (days.count() == 7) return "*";
  std::string written;
  unsigned value = 1;
  while (value <= 7) {
    if (!days.test(value)) {
      ++value;
      continue;
    }
    unsigned run_end = value;
    while (run_end + 1 <= 7 && days.test(run_end + 1)) ++run_end;
    if (!written.empty()) written += ',';
    // "1-5" sets bits 2 to 6 and gives "2-6"; "5-7" sets bits 6, 7 and 1 and gives "1,6,7", since
    // a run ends at 7.
    if (run_end - value >= 2) {
      written += fmt::format("{}-{}", value, run_end);
    } else if (run_end == value + 1) {
      written += fmt::format("{},{}", value, run_end);
    } else {
      written += fmt::format("{}", value);
    }
    value = run_end + 1;
  }
  return written;
}

}  // namespace

// With five fields, "0 9 * * 1-5" becomes "0 0 9 * * 2-6 *": second 0 in front, any year at the
// end, and Monday to Friday renumbered.
std::expected<std::string, std::string> normalize_cron_expression(std::string_view expression) {
  std::vector<std::string_view> const fields = split_cron_fields(expression);
  switch (fields.size()) {
    case 5:
      return fmt::format("0 {} {} {} {} {} *", fields[0], fields[1], fields[2], fields[3],
                         rewrite_classic_day_of_week(fields[4]));
    case 6:
      // The days are not renumbered here: a six-field expression is taken to use the 7-field
      // numbering already, where Monday to Friday is 2-6.
      return fmt::format("{} *", text::trim(expression));
    case 7:
      return std::string(text::trim(expression));
    default:
      break;
  }
  return std::unexpected(fmt::format("Invalid cron expression '{}': expected 5-7 fields, got {}",
                                     expression, fields.size()));
}

// The expression is checked before the zone, so when both are bad the error is about the
// expression. No zone means UTC.
std::expected<time::Instant, std::string> next_cron_fire_time_after(
    std::string_view expression, std::optional<std::string_view> time_zone, time::Instant after) {
  auto normalized = normalize_cron_expression(expression);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto const parsed = parse_cron_expression(*normalized);
  if (!parsed) {
    // The parser saw the normalized text, so its message may concern fields the user never typed;
    // both forms are shown.
    return std::unexpected(
        fmt::format("Failed to parse cron expression '{}' (normalized: '{}'): {}", expression,
                    *normalized, parsed.error()));
  }
  time::TimeZone zone = time::TimeZone::utc();
  if (time_zone) {
    auto loaded = time::TimeZone::load(*time_zone);
    if (!loaded)
      return std::unexpected(fmt::format("Invalid timezone '{}' for cron expression", *time_zone));
    zone = std::move(*loaded);
  }
  auto const next = next_fire_time_after(*parsed, zone, after);
  if (!next)
    return std::unexpected(
        fmt::format("No upcoming fire time for cron expression '{}'", expression));
  return time::Instant{*next};
}

// The answer depends on the moment of the call; `next_cron_fire_time_after` takes a fixed instant
// where it must be repeatable.
std::expected<time::Instant, std::string> next_cron_fire_time(
    std::string_view expression, std::optional<std::string_view> time_zone) {
  return next_cron_fire_time_after(expression, time_zone, time::now());
}

}  // namespace quillop::cron_task
