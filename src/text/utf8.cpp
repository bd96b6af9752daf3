/*
 * Decodes, checks, repairs and writes UTF-8, with decode_first_char as the one place that knows
 * which byte sequences are well formed. valid_utf8_prefix_length adds a quick path over ASCII and
 * stops at the first fault; validation, lossy decoding and the fault text build on it. Callers
 * advance by the returned length, which is at least 1 even for ill-formed input, so their loops
 * come to an end.
 */
#include "text/utf8.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace quillop::text {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

}  // namespace

// The input must not be empty. The lead byte gives the number of continuation bytes and the top
// bits, and each continuation byte adds six more: E2 82 AC starts with 2, grows to 0x82 and ends
// as 0x20AC, length 3.
DecodedChar decode_first_char(std::string_view bytes) {
  assert(!bytes.empty());
  auto const at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char const lead = at(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t needed = 0;
  // The accepted range of the second byte narrows for the leads whose full range would
  // allow overlong forms, surrogates or values above U+10FFFF.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything from F5 up cannot begin a character and is
    // consumed alone.
    return {replacement_character, 1, false};
  }

  for (std::size_t i = 1; i <= needed; ++i) {
    bool const in_range = i < bytes.size() && (i == 1 ? is_continuation(at(i), second_low, second_high)
                                                      : is_continuation(at(i)));
    // The length covers the bytes accepted so far and leaves out the one that failed, which may
    // begin a character of its own: E2 82 41 gives length 2, and the next call reads 41 as "A".
    // Running out of bytes ends here too.
    if (!in_range) return {replacement_character, i, false};
    value = (value << 6) | (at(i) & 0x3F);
  }
  return {value, needed + 1, true};
}

std::size_t valid_utf8_prefix_length(std::string_view bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    // Plain ASCII is by far the common case; skip it without the decoder, 8 bytes at a time
    // where it can.
    while (bytes.size() - position >= 8) {
      std::uint64_t word;
      // memcpy reads the word at any alignment. The mask tests the top bit of all eight bytes at
      // once, so the machine's byte order does not matter.
      std::memcpy(&word, bytes.data() + position, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      position += 8;
    }
    if (position == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[position]) < 0x80) {
      ++position;
      continue;
    }
    auto const decoded = decode_first_char(bytes.substr(position));
    if (!decoded.valid) return position;
    position += decoded.length;
  }
  return position;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix_length(bytes) == bytes.size(); }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto const valid = valid_utf8_prefix_length(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    auto const decoded = decode_first_char(bytes);
    // One U+FFFD stands for one ill-formed subpart, however many bytes it had. It takes three
    // bytes itself, so the result can outgrow the reserved size.
    append_utf8(out, replacement_character);
    bytes.remove_prefix(decoded.length);
  }
  return out;
}

// An ill-formed subpart counts as one character, so the count equals that of the lossy decoding.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    auto const lead = static_cast<unsigned char>(text.front());
    std::size_t const length = lead < 0x80 ? 1 : decode_first_char(text).length;
    text.remove_prefix(length);
    ++count;
  }
  return count;
}

// The code point must not be a surrogate or lie above U+10FFFF. The lead byte takes the bits left
// over from the groups of six: U+20AC splits into 2, 2 and 0x2C, written as E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  assert(code_point <= 0x10FFFF && !(code_point >= 0xD800 && code_point <= 0xDFFF));
  auto const put = [&](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

// Tells input that merely ends too early from input that is wrong. The bytes 61 E2 82 are
// incomplete from index 1, since the fault reaches the end; 61 E2 41 is an invalid sequence of 1
// byte from index 1, and a final FF is invalid because it is no lead byte.
std::optional<std::string> utf8_fault_text(std::string_view bytes) {
  std::size_t const index = valid_utf8_prefix_length(bytes);
  if (index == bytes.size()) return std::nullopt;
  auto const fault = decode_first_char(bytes.substr(index));
  auto const lead = static_cast<unsigned char>(bytes[index]);
  // A subpart that runs to the end and starts with a lead byte could still have become a
  // character: the bytes were cut short rather than wrong.
  bool const cut_short = index + fault.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4 && fault.length < 4;
  if (cut_short) return fmt::format("incomplete utf-8 byte sequence from index {}", index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, index);
}

}  // namespace quillop::text
