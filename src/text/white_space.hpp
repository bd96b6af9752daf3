#pragma once

// Trimming by the Unicode White_Space property: besides the ASCII blanks this covers
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// U+200B (zero width space) and U+FEFF are not white space. The results are views into
// the argument and live as long as it does.

#include <string_view>
#include <vector>

namespace quillop::text {

// True when `code_point` has the White_Space property.
bool is_white_space(char32_t code_point);

// `text` without white space at both ends.
std::string_view trim(std::string_view text);

// `text` without white space at its start.
std::string_view trim_start(std::string_view text);

// `text` without white space at its end.
std::string_view trim_end(std::string_view text);

// True when `text` is empty or consists of white space only.
bool is_blank(std::string_view text);

// The pieces of `text` between runs of white space, in order; empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace quillop::text
