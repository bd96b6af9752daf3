/*
 * Builds thoughts and converts them to and from their file text. Tags are scanned out of the
 * content only when a thought is made; a thought read from a file takes the tags listed in its
 * front matter. serialize_thought and parse_thought_file are counterparts: lists are written as
 * JSON on one line and read back by decode_string_list, which also takes a looser bracketed form.
 * The month folder comes from integer calendar arithmetic in UTC, without a time zone library.
 */
#include "thought/thought.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "json/json.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "time/uuid.hpp"

namespace quillop::thought {

namespace {

// Judges the character just before a "#". A letter, a digit or another "#" gives false, so "C#dev"
// holds no tag.
bool opens_tag_after(char32_t previous) {
  if (text::is_white_space(previous)) return true;
  switch (previous) {
    case U'(':
    case U',':
    case U':':
    case U';':
    case U'[':
    case U'{':
    case U'\uFF08':  // （
    case U'\uFF0C':  // ，
    case U'\uFF1A':  // ：
    case U'\uFF1B':  // ；
    case U'\u3001':  // 、
    case U'\u3002':  // 。
    case U'\u3010':  // 【
      return true;
    default:
      return false;
  }
}

// The ranges are hiragana with katakana, then two blocks of CJK ideographs. Accented letters are
// outside them and end a tag: "#café" gives "caf".
bool is_tag_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'_' || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF);
}

struct Char {
  char32_t code_point;
  std::size_t offset;
  std::size_t length;
};

// Keeps each character's byte offset and length next to its code point, so that parse_tags can
// look at neighbours by index and still cut the tag out of the original bytes. An ill-formed
// subpart becomes one U+FFFD entry with its real length. The loop ends because decoding non-empty
// input yields a length of at least 1.
std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto const decoded = text::decode_first_char(text.substr(at));
    out.push_back({decoded.code_point, at, decoded.length});
    at += decoded.length;
  }
  return out;
}

// A signed 64-bit decimal with an optional leading "+" or "-", nothing else.
std::optional<std::int64_t> parse_millis(std::string_view value) {
  // std::from_chars accepts a leading "-" but no "+", so the plus is removed by hand. The digit
  // check after it keeps "+-5" from being read as -5.
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  }
  std::int64_t out = 0;
  auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
  // A value beyond 64 bits sets error, and trailing characters leave end short of the value's end,
  // so "12a" gives nothing rather than 12.
  if (error != std::errc() || end != value.data() + value.size() || value.empty())
    return std::nullopt;
  return out;
}

// Removes only carriage returns and line feeds, so the indentation of the first content line
// survives.
std::string_view strip_line_breaks_at_start(std::string_view text) {
  auto const first = text.find_first_not_of("\r\n");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view strip_double_quotes(std::string_view piece) {
  while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
  return piece;
}

struct CivilMonth {
  std::int64_t year;
  unsigned month;
};

// The proleptic Gregorian year and month of a day count from 1970-01-01.
CivilMonth civil_month_of(std::int64_t days) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years starting in March the leap day is the
  // last day of its year, which keeps the month formula below free of leap-year cases.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
  // lowered first to round down: day -1 gives era -1 and day_of_era 146096.
  std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
  auto const day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  std::uint64_t const year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::uint64_t const day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0. For 1700000000000 ms the day count is 19675, which gives era 5,
  // year_of_era 23 and day_of_year 258; (5 * 258 + 2) / 153 is 8, hence November 2023.
  std::uint64_t const shifted_month = (5 * day_of_year + 2) / 153;
  auto const month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February close the March-based year, so they belong to the next calendar year: day
  // 0 yields 1969 before this addition and 1970 after it.
  std::int64_t const year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month};
}

// The calendar's range: the years a date of the system's own date library may have.
constexpr std::int64_t kFirstYear = -262143;
constexpr std::int64_t kLastYear = 262142;
constexpr std::int64_t kMillisPerDay = 86'400'000;

std::optional<CivilMonth> month_of_millis(std::int64_t millis) {
  std::int64_t days = millis / kMillisPerDay;
  // Rounds down for times before the epoch: -1 ms divides to day 0 with a negative remainder and
  // becomes day -1, in December 1969.
  if (millis % kMillisPerDay < 0) --days;
  auto const civil = civil_month_of(days);
  if (civil.year < kFirstYear || civil.year > kLastYear) return std::nullopt;
  return civil;
}

}  // namespace

Thought Thought::make(std::string content, std::vector<std::string> images, std::int64_t now_ms) {
  Thought thought;
  thought.id = time::Uuid::random_v4().to_string();
  // Has to come before the next line, which moves content away.
  thought.tags = parse_tags(content);
  thought.content = std::move(content);
  thought.images = std::move(images);
  thought.created_at = now_ms;
  thought.updated_at = now_ms;
  return thought;
}

// The record is built on the first call and shared by later ones; the language runs this
// initialization once even when callers race.
json::Record<Thought> const& json_record(std::type_identity<Thought>) {
  static auto const record = json::Record<Thought>("Thought")
                                 .required("id", &Thought::id)
                                 .required("content", &Thought::content)
                                 .required("tags", &Thought::tags)
                                 .required("images", &Thought::images)
                                 .required("createdAt", &Thought::created_at)
                                 .required("updatedAt", &Thought::updated_at)
                                 .required("convertedTaskIds", &Thought::converted_task_ids)
                                 .defaulted("archived", &Thought::archived, json::Skip::when_false);
  return record;
}

std::vector<std::string> parse_tags(std::string_view text) {
  auto const chars = chars_of(text);
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < chars.size();) {
    // The character before the "#" is looked up in chars, not in the bytes, so a multi-byte mark
    // such as a full-width comma is compared whole.
    if (chars[i].code_point != U'#' || (i > 0 && !opens_tag_after(chars[i - 1].code_point))) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < chars.size() && is_tag_char(chars[end].code_point)) ++end;
    // A bare "#" leaves end at i + 1 and adds no tag. In "x #ab" i is 2 and end is 5, so bytes 3
    // to 5 give "ab".
    if (end > i + 1) {
      auto const from = chars[i + 1].offset;
      auto const to = chars[end - 1].offset + chars[end - 1].length;
      std::string tag(text.substr(from, to - from));
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    }
    // The character that ended the run is looked at next; it follows a tag character (or
    // the "#"), so a "#" there opens nothing.
    i = end;
  }
  return tags;
}

std::string encode_string_list(std::vector<std::string> const& list) {
  return json::to_text(list);
}

std::vector<std::string> decode_string_list(std::string_view value) {
  value = text::trim(value);
  // The form encode_string_list writes is tried first. The splitting below serves hand-written
  // values: [work, "idea",] is not JSON because of its bare word and last comma, yet gives work
  // and idea.
  if (auto parsed = json::from_text<std::vector<std::string>>(value)) return std::move(*parsed);
  std::vector<std::string> out;
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') return out;
  std::string_view inner = value.substr(1, value.size() - 2);
  while (true) {
    auto const comma = inner.find(',');
    auto const piece = strip_double_quotes(text::trim(inner.substr(0, comma)));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return out;
}

std::string serialize_thought(Thought const& thought) {
  std::string out;
  out.reserve(thought.content.size() + 256);
  out += "---\n";
  out += "id: " + thought.id + "\n";
  out += fmt::format("createdAt: {}\n", thought.created_at);
  out += fmt::format("updatedAt: {}\n", thought.updated_at);
  // JSON escapes line breaks inside strings, so each list stays on the one line that the
  // line-based reader expects.
  out += "tags: " + encode_string_list(thought.tags) + "\n";
  out += "images: " + encode_string_list(thought.images) + "\n";
  out += "convertedTaskIds: " + encode_string_list(thought.converted_task_ids) + "\n";
  if (thought.archived) out += "archived: true\n";
  out += "---\n";
  out += "\n";
  out += thought.content;
  // The added line feed does not come back on reading, since parse_thought_file trims the end of
  // the content.
  if (thought.content.empty() || thought.content.back() != '\n') out += "\n";
  return out;
}

std::expected<Thought, std::string> parse_thought_file(std::string_view text) {
  constexpr std::string_view missing_frontmatter = "missing frontmatter";
  std::string_view rest;
  if (text.size() > 3 && text.starts_with("---\n"))
    rest = text.substr(4);
  else if (text.size() > 3 && text.starts_with("---\r\n"))
    rest = text.substr(5);
  else
    return std::unexpected(std::string(missing_frontmatter));

  // The match begins with the line feed that ends a front matter line, so "---\n---\n", with no
  // line in between, is reported as missing frontmatter.
  std::size_t delimiter = rest.find("\n---\n");
  std::size_t delimiter_length = 5;
  if (delimiter == std::string_view::npos) {
    delimiter = rest.find("\n---\r\n");
    delimiter_length = 6;
  }
  if (delimiter == std::string_view::npos) return std::unexpected(std::string(missing_frontmatter));
  std::string_view front = rest.substr(0, delimiter);
  std::string_view const body = rest.substr(delimiter + delimiter_length);

  Thought thought;
  std::optional<std::string> id;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  while (!front.empty()) {
    auto const line_end = front.find('\n');
    // A carriage return before the line feed is white space and goes with the trim.
    auto const line = text::trim(front.substr(0, line_end));
    front = line_end == std::string_view::npos ? std::string_view() : front.substr(line_end + 1);
    auto const colon = line.find(':');
    // Lines without a colon are passed over, as are unknown keys further down. Only the first
    // colon separates, so a value may hold more of them.
    if (line.empty() || colon == std::string_view::npos) continue;
    auto const key = text::trim(line.substr(0, colon));
    auto const value = text::trim(line.substr(colon + 1));
    if (key == "id")
      id = std::string(value);
    else if (key == "tags")
      thought.tags = decode_string_list(value);
    else if (key == "images")
      thought.images = decode_string_list(value);
    else if (key == "convertedTaskIds")
      thought.converted_task_ids = decode_string_list(value);
    else if (key == "archived")
      thought.archived = value == "true";
    else if (key == "createdAt")
      created_at = parse_millis(value);
    else if (key == "updatedAt")
      updated_at = parse_millis(value);
  }
  if (!id) return std::unexpected(std::string("missing id"));
  // A createdAt that parse_millis cannot read ends up here too and is reported as missing. An
  // unreadable or absent updatedAt is no failure and takes the creation time.
  if (!created_at) return std::unexpected(std::string("missing createdAt"));
  thought.id = std::move(*id);
  thought.created_at = *created_at;
  thought.updated_at = updated_at.value_or(*created_at);
  thought.content = std::string(text::trim_end(strip_line_breaks_at_start(body)));
  return thought;
}

std::string month_folder_name(std::int64_t created_at, std::int64_t now_ms) {
  auto month = month_of_millis(created_at);
  if (!month) month = month_of_millis(now_ms);
  // The current time is always within the calendar.
  if (!month) month = CivilMonth{1970, 1};
  return fmt::format("{:04}-{:02}", month->year, month->month);
}

}  // namespace quillop::thought
