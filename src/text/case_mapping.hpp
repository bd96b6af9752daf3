#pragma once

// Full Unicode case mapping, independent of the user's locale (the root rules). Full
// mapping may change the length: "ß" upper-cases to "SS", "İ" lower-cases to "i" followed
// by U+0307, and a final capital sigma lower-cases to "ς". Ill-formed UTF-8 in the input
// is replaced by U+FFFD first.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::text {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// `text` lower-cased as `to_lower` does, with the way back from positions in the lower-cased
// text to positions in `text`. Where lower-casing changes a character's length ("İ" gives three
// bytes for two), a position found in the lower-cased text is not the same position in `text`:
// every position after it is shifted.
class LowerCased {
 public:
  explicit LowerCased(std::string_view text);

  std::string const& text() const { return lowered_; }
  // The range of `text` that the lower-cased range [start, end) came from: a start inside the
  // lower-cased form of one character maps to that character's start, an end inside it to its
  // end. Where lower-casing kept every length, the range itself. For input that is not valid
  // UTF-8 (lower-cased as its lossy decoding), also the range itself.
  std::pair<std::size_t, std::size_t> source_range(std::size_t start, std::size_t end) const;
  // The other way: the lower-cased range that the range [start, end) of `text` became, a start
  // inside a resized character taken to the start of its lower-cased form, an end to its end.
  std::pair<std::size_t, std::size_t> lowered_range(std::size_t start, std::size_t end) const;

 private:
  // A character whose lower-cased form has another length, as the start and length of its
  // bytes in `text` and in the lower-cased text. In order; none when no length changed.
  struct Resized {
    std::size_t source = 0;
    std::size_t source_length = 0;
    std::size_t lowered = 0;
    std::size_t lowered_length = 0;
  };
  std::size_t source_offset(std::size_t lowered_offset, bool is_end) const;
  std::size_t lowered_offset(std::size_t source_offset, bool is_end) const;

  std::string lowered_;
  std::vector<Resized> resized_;
};

// Only A to Z and a to z change; every other byte is copied.
std::string to_ascii_lower(std::string_view text);
// Whether `a` and `b` are the same text with A to Z and a to z taken as one (header names,
// charset labels).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string to_ascii_upper(std::string_view text);

// One code point to one, for matchers that compare character by character: the simple
// lower-case mapping (root rules; "İ" gives "i", "ẞ" gives "ß"), and whether the code point
// has the Uppercase property.
char32_t to_lower_simple(char32_t code_point);
bool is_uppercase(char32_t code_point);

}  // namespace quillop::text
