#pragma once

// Cutting a UTF-8 text after a number of characters (Unicode scalar values, not bytes), as
// the log and trace texts are bounded. Bytes that do not start a sequence count with the
// character they continue, so a cut never splits a well-formed sequence.

#include <cstddef>
#include <string_view>

namespace quillop::text {

// The longest prefix of `text` holding at most `max_chars` characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The longest prefix of `text` holding at most `max_bytes` bytes that ends before a
// character's first byte (or at the end), so a cut never splits a sequence.
std::string_view utf8_byte_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quillop::text
