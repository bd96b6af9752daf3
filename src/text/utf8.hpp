#pragma once

// UTF-8 decoding for text that comes from outside (file names, child output, stored
// records). Ill-formed input is never rejected silently: the decoder reports each maximal
// ill-formed subpart (the longest prefix of a sequence that could still have become a
// well-formed character) as one error of its own, which is also where the lossy decoder
// puts one U+FFFD. "\xE2\x82" is one subpart (one U+FFFD); "\xC0\xAF" is two.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::text {

// One step of decoding. `length` is at least 1 whenever the input was not empty; on an
// ill-formed subpart `valid` is false, `code_point` is U+FFFD and `length` covers the subpart.
struct DecodedChar {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character at the start of `bytes`. Requires: `bytes` is not empty.
DecodedChar decode_first_char(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, nothing above U+10FFFF, no
// overlong forms).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest well-formed prefix of `bytes`; equals `bytes.size()` exactly
// when the whole input is valid.
std::size_t valid_utf8_prefix_length(std::string_view bytes);

// Why `bytes` is not UTF-8: "invalid utf-8 sequence of N bytes from index I" for its first
// maximal ill-formed subpart or, for a sequence the end of the bytes cut short, "incomplete
// utf-8 byte sequence from index I". Nothing when `bytes` is valid UTF-8.
std::optional<std::string> utf8_fault_text(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by U+FFFD. Valid input comes back
// unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values in `text`; each ill-formed subpart counts as one
// character, as it would after lossy decoding.
std::size_t count_chars(std::string_view text);

// Appends the UTF-8 form of `code_point` to `out`. Requires: a scalar value (not a
// surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quillop::text
