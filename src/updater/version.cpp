/*
 * Decides whether one version text names a strictly newer build than another. Each text is parsed
 * into a list of numbers and an optional pre-release text; the numbers are compared first, and the
 * pre-release only breaks a tie. A parsed pre-release is a view into the caller's text, so it is
 * valid only while that text lives. Malformed number pieces are dropped rather than reported, so
 * the comparison has an answer for every input.
 */
#include "updater/version.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillop::updater {
namespace {

struct ParsedVersion {
  std::vector<std::uint64_t> numbers;
  std::optional<std::string_view> pre_release;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of `piece` (after one optional "+"), or none when there are none or
// they overflow.
std::optional<std::uint64_t> leading_number(std::string_view piece) {
  // A sign is skipped here because from_chars accepts no "+": "1.+2" reads as 1 and 2.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < piece.size() && is_digit(piece[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
  // 18446744073709551616, one above the 64-bit maximum, ends here as out of range and gives none.
  if (error != std::errc{} || end != piece.data() + digits) return std::nullopt;
  return value;
}

ParsedVersion parse(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata follows a "+" that ends a piece's text; a "+" that opens a piece is the
  // number's sign.
  for (std::size_t i = 1; i < text.size(); ++i) {
    // The cut comes before the search for "-", so a dash inside build metadata makes no
    // pre-release: "1.2.3+a-b" becomes "1.2.3".
    if (text[i] == '+' && text[i - 1] != '.') {
      text = text.substr(0, i);
      break;
    }
  }
  ParsedVersion parsed;
  // Only the first dash splits: "1.2.3-rc-1" has the pre-release "rc-1". "1.2.3-" has an empty
  // one, which still counts as present and so ranks below "1.2.3".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    parsed.pre_release = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  while (true) {
    auto dot = text.find('.');
    // A dropped piece leaves no gap, so "1.x.3" gives 1 and 3. On the last piece `dot` is npos and
    // substr takes all that remains.
    if (auto number = leading_number(text.substr(0, dot))) parsed.numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parsed;
}

// -1, 0 or 1 as identifier `a` ranks below, equal to or above `b`.
int compare_identifier(std::string_view a, std::string_view b) {
  auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (!is_digit(c)) return false;
    return true;
  };
  bool const a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) {
    // Compared as numbers without parsing, so no length overflows: strip leading zeros.
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer number is the larger, so "10" ranks above "9"; at equal
    // length the text order is the numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a == b ? 0 : 1);
  }
  if (a_number != b_number) return a_number ? -1 : 1;
  return a < b ? -1 : (a == b ? 0 : 1);
}

int compare_pre_release(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() && b.empty()) return 0;
    // The text that runs out first ranks lower: "beta" is below "beta.1".
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    auto a_dot = a.find('.'), b_dot = b.find('.');
    if (int order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
    a = a_dot == std::string_view::npos ? std::string_view{} : a.substr(a_dot + 1);
    b = b_dot == std::string_view::npos ? std::string_view{} : b.substr(b_dot + 1);
  }
}

}  // namespace

bool is_version_greater(std::string_view a, std::string_view b) {
  auto const left = parse(a), right = parse(b);
  std::size_t const length = std::max(left.numbers.size(), right.numbers.size());
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t const x = i < left.numbers.size() ? left.numbers[i] : 0;
    std::uint64_t const y = i < right.numbers.size() ? right.numbers[i] : 0;
    if (x != y) return x > y;
  }
  // The numbers are equal here, so if just one side has a pre-release, `a` is newer only when it
  // is the side without.
  if (left.pre_release.has_value() != right.pre_release.has_value()) return !left.pre_release.has_value();
  if (!left.pre_release) return false;
  return compare_pre_release(*left.pre_release, *right.pre_release) > 0;
}

}  // namespace quillop::updater
