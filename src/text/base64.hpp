#pragma once

// Standard base64 (the RFC 4648 alphabet with "+" and "/"). Encoding always writes "="
// padding and no line breaks; decoding accepts only the canonical form, so every text decodes
// to one byte string and every byte string has one text.

#include <expected>
#include <string>
#include <string_view>

namespace quillop::text {

std::string base64_encode(std::string_view bytes);
// The same appended to `out`, which grows once: for a large text built in place.
void base64_encode_append(std::string& out, std::string_view bytes);

// The bytes of `encoded`, or what is wrong with it, checked in this order: "Invalid symbol
// <byte>, offset <n>." for the first byte outside the alphabet (a "=" before the padding
// included); "Invalid input length: <symbols>" when the symbols leave a lone one in the last
// group; "Invalid padding" when the "=" count is not what the last group needs; "Invalid last
// symbol <byte>, offset <n>." when the last symbol carries bits that no byte uses. Byte values
// are decimal, offsets count from 0.
std::expected<std::string, std::string> base64_decode(std::string_view encoded);

// The URL-safe alphabet ("-" and "_" for 62 and 63) without padding, as tokens carry their
// parts: the bytes of `encoded`, or what is wrong with it in the texts of `base64_decode`
// (a "=" anywhere is an invalid symbol; there is no padding check). Canonical only: a last
// symbol with bits no byte uses is refused, so one byte string has one text.
std::expected<std::string, std::string> base64url_decode_unpadded(std::string_view encoded);

}  // namespace quillop::text
