#pragma once

// Full Unicode case mapping, independent of the user's locale (the root rules). Full
// mapping may change the length: "ß" upper-cases to "SS", "İ" lower-cases to "i" followed
// by U+0307, and a final capital sigma lower-cases to "ς". Ill-formed UTF-8 in the input
// is replaced by U+FFFD first.

#include <string>
#include <string_view>

namespace quillop::text {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Only A to Z and a to z change; every other byte is copied.
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);

// One code point to one, for matchers that compare character by character: the simple
// lower-case mapping (root rules; "İ" gives "i", "ẞ" gives "ß"), and whether the code point
// has the Uppercase property.
char32_t to_lower_simple(char32_t code_point);
bool is_uppercase(char32_t code_point);

}  // namespace quillop::text
