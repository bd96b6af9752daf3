#pragma once

// Conversions between byte offsets into UTF-8 text and offsets in UTF-16 code units, the
// units in which the web interface indexes strings. A character above U+FFFF counts two
// units, every other character one. Text that is not valid UTF-8 is measured as its lossy
// decoding would be: each ill-formed subpart is one character of one unit.

#include <cstddef>
#include <string_view>

namespace quillop::text {

// The number of UTF-16 code units of `text`.
std::size_t utf16_length(std::string_view text);

// The UTF-16 offset of byte `byte_offset`. An offset past the end counts as the end; an
// offset inside a character counts as that character's start.
std::size_t utf16_offset_from_byte(std::string_view text, std::size_t byte_offset);

// The byte offset of UTF-16 unit `utf16_offset`. An offset past the end gives the text's
// byte length; an offset between the two halves of a surrogate pair gives the start of
// that character.
std::size_t byte_offset_from_utf16(std::string_view text, std::size_t utf16_offset);

// `byte_offset` moved back to the start of the character it falls in (unchanged when it
// already is a boundary); offsets past the end give the text's byte length.
std::size_t floor_char_boundary(std::string_view text, std::size_t byte_offset);

// `byte_offset` moved forward to the end of the character it falls in (unchanged when it
// already is a boundary); offsets past the end give the text's byte length.
std::size_t ceil_char_boundary(std::string_view text, std::size_t byte_offset);

}  // namespace quillop::text
