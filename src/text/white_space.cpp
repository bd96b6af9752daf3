/*
 * Walks the text one decoded character at a time, with ICU deciding what is white space. An
 * ill-formed subpart counts as text, so trimming stops at it and splitting keeps it inside a
 * piece. No text is copied: the functions shrink or slice the view they were given.
 */
#include "text/white_space.hpp"

#include "text/utf8.hpp"

#include <unicode/uchar.h>

namespace quillop::text {

bool is_white_space(char32_t code_point) {
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    auto const decoded = decode_first_char(text);
    if (!decoded.valid || !is_white_space(decoded.code_point)) break;
    text.remove_prefix(decoded.length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Every white-space character is at most three bytes long; find the last character's
    // start by stepping back over continuation bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto const decoded = decode_first_char(text.substr(start));
    // The character must end exactly where the text ends: in " \x80" the step back reaches the
    // space, whose length 1 is not 2, so nothing is trimmed.
    if (!decoded.valid || start + decoded.length != text.size() ||
        !is_white_space(decoded.code_point)) {
      break;
    }
    text.remove_suffix(decoded.length);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    auto const decoded = decode_first_char(text.substr(at));
    if (decoded.valid && is_white_space(decoded.code_point)) {
      // In "a  b" the second space finds at equal to piece_start (both 2), so no empty piece is
      // stored.
      if (at > piece_start) pieces.push_back(text.substr(piece_start, at - piece_start));
      piece_start = at + decoded.length;
    }
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  if (text.size() > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

}  // namespace quillop::text
