/*
 * Converts between bytes and base64 text in 24-bit groups of three bytes or four symbols. Both
 * decoders work in two passes: check_symbols rejects foreign symbols and impossible lengths, then
 * decode_symbols builds the bytes without testing for foreign symbols again. That order matters,
 * since the tables mark a foreign byte with -1, which would set bits all over its group. Errors
 * travel back as text in the unexpected side of the result.
 */
#include "text/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace quillop::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet at compile time: the standard table holds 1 at 'B', and a byte outside the
// alphabet keeps -1, so a sign test finds it. With 256 entries, any unsigned byte is a valid
// index.
constexpr std::array<std::int8_t, 256> decode_table(char const* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = decode_table(kAlphabet);
constexpr auto kUrlDecode = decode_table(kUrlAlphabet);

// The symbols of `encoded` (no padding among them) as bytes, with the checks of the canonical
// form: no lone symbol in the last group and no bits left over in the last symbol.
std::expected<std::string, std::string> decode_symbols(std::string_view encoded,
                                                       std::array<std::int8_t, 256> const& table) {
  std::size_t const symbols = encoded.size();
  std::size_t const tail = symbols % 4;
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    std::uint32_t const n = (static_cast<std::uint32_t>(table[static_cast<unsigned char>(encoded[i])]) << 18) |
                            (static_cast<std::uint32_t>(table[static_cast<unsigned char>(encoded[i + 1])]) << 12) |
                            (static_cast<std::uint32_t>(table[static_cast<unsigned char>(encoded[i + 2])]) << 6) |
                            static_cast<std::uint32_t>(table[static_cast<unsigned char>(encoded[i + 3])]);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
  if (tail > 0) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < tail; ++k)
      n |= static_cast<std::uint32_t>(table[static_cast<unsigned char>(encoded[i + k])]) << (18 - 6 * k);
    // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits.
    std::uint32_t const spare = tail == 2 ? (n & 0xFFFF) : (n & 0xFF);
    // In the standard alphabet "QQ" gives n = 0x410000, no spare bits and the byte 0x41. "QR"
    // gives 0x411000, whose spare 0x1000 is refused as symbol 82 at offset 1.
    if (spare != 0) {
      std::size_t const last = i + tail - 1;
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned char>(encoded[last]), last));
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (tail == 3) out += static_cast<char>((n >> 8) & 0xFF);
  }
  return out;
}

std::expected<void, std::string> check_symbols(std::string_view symbols, std::array<std::int8_t, 256> const& table) {
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    auto const byte = static_cast<unsigned char>(symbols[i]);
    if (table[byte] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte, i));
  }
  // A lone symbol holds six bits, too few for a byte, so no input encodes to a remainder of 1.
  if (symbols.size() % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols.size()));
  return {};
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  // Four symbols per started group of three: 4 bytes need (4 + 2) / 3 * 4 = 8. The argument must
  // not view `out` itself, since growing may move the buffer it points into.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t const n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // Missing bytes count as zero bits, which is what decode_symbols demands of the last symbol. The
  // single byte 0x4D becomes n = 0x4D0000, symbols 19 and 16, and so "TQ==".
  if (std::size_t const rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
}

std::expected<std::string, std::string> base64_decode(std::string_view encoded) {
  std::size_t symbols = encoded.size();
  while (symbols > 0 && encoded[symbols - 1] == '=') --symbols;
  std::size_t const padding = encoded.size() - symbols;
  if (auto checked = check_symbols(encoded.substr(0, symbols), kDecode); !checked)
    return std::unexpected(std::move(checked).error());
  // The symbol count modulo 4 cannot be 1 here: 2 needs two signs, 3 needs one, and the outer % 4
  // turns the 4 of a complete group into 0. The input "====" has no symbols but four signs, and
  // fails.
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  return decode_symbols(encoded.substr(0, symbols), kDecode);
}

std::expected<std::string, std::string> base64url_decode_unpadded(std::string_view encoded) {
  // "=" is outside the URL-safe alphabet, so padding fails as an invalid symbol.
  if (auto checked = check_symbols(encoded, kUrlDecode); !checked) return std::unexpected(std::move(checked).error());
  return decode_symbols(encoded, kUrlDecode);
}

}  // namespace quillop::text
