/*
 * Translates between byte and UTF-16 positions by walking the text from its start, so the cost
 * grows with the distance covered. The public functions differ in what their visitor adds up and
 * when it stops walk_chars; a visitor that does not stop the walk yields the byte length of the
 * text.
 */
#include "text/utf16_offsets.hpp"

#include "text/utf8.hpp"

#include <algorithm>

namespace quillop::text {

namespace {

// Walks the characters of `text`, calling `visit(byte_start, byte_length, utf16_units)`
// until it returns true. Returns the byte position where the walk stopped.
template <typename Visit>
std::size_t walk_chars(std::string_view text, Visit visit) {
  std::size_t position = 0;
  while (position < text.size()) {
    auto const lead = static_cast<unsigned char>(text[position]);
    std::size_t length = 1;
    std::size_t units = 1;
    if (lead >= 0x80) {
      auto const decoded = decode_first_char(text.substr(position));
      length = decoded.length;
      units = decoded.code_point >= 0x10000 ? 2 : 1;
    }
    if (visit(position, length, units)) return position;
    position += length;
  }
  return position;
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t total = 0;
  walk_chars(text, [&](std::size_t, std::size_t, std::size_t units) {
    total += units;
    return false;
  });
  return total;
}

// With "é😀", two bytes then four, byte 3 lies inside the second character: the walk stops there
// with one unit counted, so the result is 1.
std::size_t utf16_offset_from_byte(std::string_view text, std::size_t byte_offset) {
  std::size_t units_before = 0;
  walk_chars(text, [&](std::size_t start, std::size_t length, std::size_t units) {
    if (start + length > byte_offset) return true;
    units_before += units;
    return false;
  });
  return units_before;
}

// In "é😀" unit 2 is the second half of the pair: 1 + 2 > 2 stops the walk at byte 2. Unit 3 stops
// nothing and gives the length, 6.
std::size_t byte_offset_from_utf16(std::string_view text, std::size_t utf16_offset) {
  std::size_t units_before = 0;
  return walk_chars(text, [&](std::size_t, std::size_t, std::size_t units) {
    if (units_before + units > utf16_offset) return true;
    units_before += units;
    return false;
  });
}

std::size_t floor_char_boundary(std::string_view text, std::size_t byte_offset) {
  if (byte_offset >= text.size()) return text.size();
  return walk_chars(text, [&](std::size_t start, std::size_t length, std::size_t) {
    return start + length > byte_offset;
  });
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t byte_offset) {
  if (byte_offset >= text.size()) return text.size();
  std::size_t const start = walk_chars(text, [&](std::size_t start, std::size_t length, std::size_t) {
    return start + length > byte_offset;
  });
  // A boundary stays where it is; otherwise the end of the character is wanted, so byte 3 of "é😀"
  // gives 2 + 4 = 6.
  if (start == byte_offset) return start;
  return std::min(text.size(), start + decode_first_char(text.substr(start)).length);
}

}  // namespace quillop::text
