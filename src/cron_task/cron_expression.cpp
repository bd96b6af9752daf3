#include "cron_task/cron_expression.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <span>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quillop::cron_task {

namespace {

constexpr std::array<std::string_view, 12> month_names = {
    "JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
    "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER",
};
constexpr std::array<std::string_view, 7> day_names = {
    "SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY",
};

struct FieldRule {
  std::string_view name;
  int low;
  int high;
  std::span<std::string_view const> names;  // names[i] is the value low + i
  bool takes_question_mark;
};

constexpr std::array<FieldRule, 7> field_rules = {{
    {"second", 0, 59, {}, false},
    {"minute", 0, 59, {}, false},
    {"hour", 0, 23, {}, false},
    {"day-of-month", 1, 31, {}, true},
    {"month", 1, 12, month_names, false},
    {"day-of-week", 1, 7, day_names, true},
    {"year", first_cron_year, last_cron_year, {}, false},
}};

char to_upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (to_upper_ascii(text[i]) != upper[i]) return false;
  }
  return true;
}

bool is_decimal(std::string_view text) {
  if (text.empty()) return false;
  for (char const c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits past what any field needs only make the value larger: saturate rather than wrap.
int decimal_value(std::string_view digits) {
  constexpr int saturated = 1'000'000;
  int value = 0;
  for (char const c : digits) {
    value = value * 10 + (c - '0');
    if (value >= saturated) return saturated;
  }
  return value;
}

std::expected<int, std::string> parse_value(std::string_view text, FieldRule const& rule) {
  if (is_decimal(text)) {
    int const value = decimal_value(text);
    if (value < rule.low || value > rule.high) {
      return std::unexpected(fmt::format("Invalid value {} for field {} ({}-{})", text, rule.name,
                                         rule.low, rule.high));
    }
    return value;
  }
  for (std::size_t i = 0; i < rule.names.size(); ++i) {
    std::string_view const full = rule.names[i];
    if (equals_ignoring_ascii_case(text, full) ||
        equals_ignoring_ascii_case(text, full.substr(0, 3))) {
      return rule.low + static_cast<int>(i);
    }
  }
  return std::unexpected(fmt::format("Invalid value '{}' for field {}", text, rule.name));
}

// One entry of a field's list, added to `allowed` (indexed by value).
std::expected<void, std::string> parse_entry(std::string_view entry, FieldRule const& rule,
                                             std::vector<bool>& allowed) {
  if (entry.empty()) return std::unexpected(fmt::format("Empty list entry in field {}", rule.name));
  if (entry == "?") {
    if (!rule.takes_question_mark) {
      return std::unexpected(
          fmt::format("Invalid value '?' for field {}: '?' is only allowed in the day-of-month and "
                      "day-of-week fields",
                      rule.name));
    }
    entry = "*";
  }
  std::string_view base = entry;
  int step = 1;
  bool has_step = false;
  if (auto const slash = entry.find('/'); slash != std::string_view::npos) {
    base = entry.substr(0, slash);
    std::string_view const step_text = entry.substr(slash + 1);
    if (!is_decimal(step_text) || decimal_value(step_text) < 1) {
      return std::unexpected(
          fmt::format("Invalid step '{}' for field {}: expected a whole number of at least 1",
                      step_text, rule.name));
    }
    step = decimal_value(step_text);
    has_step = true;
  }
  int start = 0;
  int end = 0;
  if (base == "*") {
    start = rule.low;
    end = rule.high;
  } else if (auto const dash = base.find('-'); dash != std::string_view::npos) {
    auto const first = parse_value(base.substr(0, dash), rule);
    if (!first) return std::unexpected(first.error());
    auto const last = parse_value(base.substr(dash + 1), rule);
    if (!last) return std::unexpected(last.error());
    if (*first > *last) {
      return std::unexpected(
          fmt::format("Invalid range '{}' for field {}: start after end", base, rule.name));
    }
    start = *first;
    end = *last;
  } else {
    auto const value = parse_value(base, rule);
    if (!value) return std::unexpected(value.error());
    start = *value;
    end = has_step ? rule.high : *value;
  }
  for (int value = start; value <= end; value += step)
    allowed[static_cast<std::size_t>(value)] = true;
  return {};
}

std::expected<std::vector<bool>, std::string> parse_field(std::string_view field,
                                                          FieldRule const& rule) {
  std::vector<bool> allowed(static_cast<std::size_t>(rule.high) + 1, false);
  std::size_t begin = 0;
  while (true) {
    std::size_t const comma = field.find(',', begin);
    std::string_view const entry =
        field.substr(begin, comma == std::string_view::npos ? field.npos : comma - begin);
    if (auto parsed = parse_entry(entry, rule, allowed); !parsed)
      return std::unexpected(parsed.error());
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return allowed;
}

template <class Mask>
Mask to_mask(std::vector<bool> const& allowed) {
  Mask mask = 0;
  for (std::size_t value = 0; value < allowed.size(); ++value) {
    if (allowed[value]) mask = static_cast<Mask>(mask | (Mask{1} << value));
  }
  return mask;
}

// The smallest allowed value at least `from` and at most `high`.
template <class Mask>
std::optional<unsigned> next_allowed(Mask mask, unsigned from, unsigned high) {
  if (from > high) return std::nullopt;
  auto const rest = static_cast<std::uint64_t>(mask) >> from;
  if (rest == 0) return std::nullopt;
  unsigned const value = from + static_cast<unsigned>(std::countr_zero(rest));
  if (value > high) return std::nullopt;
  return value;
}

// A local wall-clock time taken apart; fields may briefly run past their range while the
// search carries them (`normalize`).
struct CivilTime {
  int year = 0;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

unsigned days_in_month(int year, unsigned month) {
  return static_cast<unsigned>(std::chrono::year_month_day_last{
      std::chrono::year{year} / std::chrono::month{month} / std::chrono::last}
                                   .day());
}

void normalize(CivilTime& time) {
  if (time.second > 59) time.second = 0, ++time.minute;
  if (time.minute > 59) time.minute = 0, ++time.hour;
  if (time.hour > 23) time.hour = 0, ++time.day;
  if (time.month <= 12 && time.day > days_in_month(time.year, time.month))
    time.day = 1, ++time.month;
  if (time.month > 12) time.month = 1, ++time.year;
}

CivilTime civil_time(std::chrono::local_seconds local) {
  auto const day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day const date{day};
  std::chrono::hh_mm_ss const clock{local - day};
  return {
      .year = static_cast<int>(date.year()),
      .month = static_cast<unsigned>(date.month()),
      .day = static_cast<unsigned>(date.day()),
      .hour = static_cast<unsigned>(clock.hours().count()),
      .minute = static_cast<unsigned>(clock.minutes().count()),
      .second = static_cast<unsigned>(clock.seconds().count()),
  };
}

std::chrono::local_seconds local_seconds(CivilTime const& time) {
  std::chrono::local_days const day{std::chrono::year{time.year} / time.month / time.day};
  return day + std::chrono::hours{time.hour} + std::chrono::minutes{time.minute} +
         std::chrono::seconds{time.second};
}

bool day_of_week_allowed(CronExpression const& expression, CivilTime const& time) {
  std::chrono::weekday const weekday{
      std::chrono::sys_days{std::chrono::year{time.year} / time.month / time.day}};
  return (expression.days_of_week >> (weekday.c_encoding() + 1)) & 1u;
}

}  // namespace

std::vector<std::string_view> split_cron_fields(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t field_start = std::string_view::npos;
  std::size_t position = 0;
  while (position < expression.size()) {
    text::DecodedChar const decoded = text::decode_first_char(expression.substr(position));
    bool const blank = decoded.valid && text::is_white_space(decoded.code_point);
    if (blank && field_start != std::string_view::npos) {
      fields.push_back(expression.substr(field_start, position - field_start));
      field_start = std::string_view::npos;
    } else if (!blank && field_start == std::string_view::npos) {
      field_start = position;
    }
    position += decoded.length;
  }
  if (field_start != std::string_view::npos) fields.push_back(expression.substr(field_start));
  return fields;
}

std::expected<CronExpression, std::string> parse_cron_expression(std::string_view expression) {
  std::vector<std::string_view> const fields = split_cron_fields(expression);
  if (fields.size() != field_rules.size()) {
    return std::unexpected(
        fmt::format("expected {} fields, got {}", field_rules.size(), fields.size()));
  }
  std::array<std::vector<bool>, 7> allowed;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto parsed = parse_field(fields[i], field_rules[i]);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    allowed[i] = std::move(*parsed);
  }
  CronExpression result;
  result.seconds = to_mask<std::uint64_t>(allowed[0]);
  result.minutes = to_mask<std::uint64_t>(allowed[1]);
  result.hours = to_mask<std::uint32_t>(allowed[2]);
  result.days_of_month = to_mask<std::uint32_t>(allowed[3]);
  result.months = to_mask<std::uint16_t>(allowed[4]);
  result.days_of_week = to_mask<std::uint8_t>(allowed[5]);
  for (int year = first_cron_year; year <= last_cron_year; ++year) {
    result.years[static_cast<std::size_t>(year - first_cron_year)] =
        allowed[6][static_cast<std::size_t>(year)];
  }
  return result;
}

std::optional<std::chrono::sys_seconds> next_fire_time_after(CronExpression const& expression,
                                                             time::TimeZone const& zone,
                                                             time::Instant after) {
  auto const start_local = std::chrono::floor<std::chrono::seconds>(zone.to_local(after).local);
  CivilTime time = civil_time(start_local + std::chrono::seconds{1});

  // Each pass either finds a candidate or moves `time` forward to the next value its first
  // failing field allows, clearing the smaller fields; the year bound ends the search.
  while (true) {
    if (time.year > last_cron_year) return std::nullopt;
    if (time.year < first_cron_year) time = {.year = first_cron_year};
    auto const year_index = static_cast<std::size_t>(time.year - first_cron_year);
    if (!expression.years[year_index]) {
      time = {.year = time.year + 1};
      continue;
    }
    auto const month = next_allowed(expression.months, time.month, 12);
    if (!month) {
      time = {.year = time.year + 1};
      continue;
    }
    if (*month != time.month) time = {.year = time.year, .month = *month};

    unsigned const last_day = days_in_month(time.year, time.month);
    auto const day = next_allowed(expression.days_of_month, time.day, last_day);
    if (!day) {
      time = {.year = time.year, .month = time.month + 1};
      normalize(time);
      continue;
    }
    if (*day != time.day) time = {.year = time.year, .month = time.month, .day = *day};
    if (!day_of_week_allowed(expression, time)) {
      time = {.year = time.year, .month = time.month, .day = time.day + 1};
      normalize(time);
      continue;
    }

    auto const hour = next_allowed(expression.hours, time.hour, 23);
    if (!hour) {
      time = {.year = time.year, .month = time.month, .day = time.day, .hour = 24};
      normalize(time);
      continue;
    }
    if (*hour != time.hour) time.hour = *hour, time.minute = 0, time.second = 0;
    auto const minute = next_allowed(expression.minutes, time.minute, 59);
    if (!minute) {
      time.minute = 60, time.second = 0;
      normalize(time);
      continue;
    }
    if (*minute != time.minute) time.minute = *minute, time.second = 0;
    auto const second = next_allowed(expression.seconds, time.second, 59);
    if (!second) {
      time.second = 60;
      normalize(time);
      continue;
    }
    time.second = *second;

    std::chrono::local_seconds const candidate = local_seconds(time);
    time::CivilLookup const found = zone.lookup(candidate);
    if (found.kind == time::CivilKind::skipped) {
      // Every local time up to the change's new wall-clock time is skipped too.
      auto const resumed =
          std::chrono::floor<std::chrono::seconds>(zone.to_local(found.transition).local);
      time = civil_time(std::max(resumed, candidate + std::chrono::seconds{1}));
      continue;
    }
    if (found.pre > after) return found.pre;
    if (found.kind == time::CivilKind::repeated) {
      // `after` lies in the second pass: the local times up to the end of the repeated span
      // had their first pass before it.
      time = civil_time(candidate + std::max<std::chrono::seconds>(found.transition - found.pre,
                                                                   std::chrono::seconds{1}));
    } else {
      time = civil_time(candidate + std::chrono::seconds{1});
    }
  }
}

std::optional<std::uint32_t> read_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace quillop::cron_task
