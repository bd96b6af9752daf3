/*
 * Turns a Range header value into byte positions inside the body and writes the matching
 * Content-Range text. satisfiable_range narrows the value step by step, and the first step that
 * fails ends it with nothing.
 */
#include "net/http_range.hpp"

#include "text/white_space.hpp"

#include <fmt/format.h>

#include <charconv>

namespace quillop::net::http_range {
namespace {

constexpr std::string_view unit_prefix = "bytes=";

// One optional "+", then decimal digits only; a sign alone, any other character or a value
// past 64 bits gives nothing.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed first: "+5" gives 5, while "++5" fails
  // the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteRange> satisfiable_range(std::optional<std::string_view> range, std::uint64_t body_length) {
  if (!range) return std::nullopt;
  auto value = text::trim(*range);
  if (!value.starts_with(unit_prefix)) return std::nullopt;
  auto set = value.substr(unit_prefix.size());
  if (set.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = set.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start_text = text::trim(set.substr(0, dash));
  auto end_text = text::trim(set.substr(dash + 1));
  if (body_length == 0) return std::nullopt;
  // Needs the zero check above, since 0 - 1 would wrap to the largest 64-bit value.
  std::uint64_t const last = body_length - 1;

  if (!start_text.empty()) {
    auto start = parse_position(start_text);
    if (!start || *start >= body_length) return std::nullopt;
    std::uint64_t end = last;
    if (!end_text.empty()) {
      auto asked = parse_position(end_text);
      if (!asked) return std::nullopt;
      end = std::min(*asked, last);
    }
    // A reversed range such as "5-2" ends here; its length() would wrap.
    if (end < *start) return std::nullopt;
    return ByteRange{*start, end};
  }
  if (end_text.empty()) return std::nullopt;
  auto suffix = parse_position(end_text);
  if (!suffix || *suffix == 0) return std::nullopt;
  // For a body of 10 bytes, "-3" gives 7 to 9 and "-25" gives 0 to 9; the comparison keeps the
  // subtraction from wrapping.
  std::uint64_t start = *suffix >= body_length ? 0 : body_length - *suffix;
  return ByteRange{start, last};
}

std::string content_range(ByteRange range, std::uint64_t body_length) {
  return fmt::format("bytes {}-{}/{}", range.start, range.end, body_length);
}

}  // namespace quillop::net::http_range
