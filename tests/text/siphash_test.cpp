/*
 * Compares `siphash13` with fixed digests under several keys and input lengths, and `hex16` with
 * its fixed-width form. Two helpers build inputs that are awkward to write as literals.
 */
#include "text/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quillop::text {
namespace {

// Reads two digits per byte, so "2f68" gives "/h". Writing the bound as `i + 1 < size` handles an
// empty string without unsigned wrap-around and ignores a lone last digit.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// Gives the bytes 0, 1, 2 and so on. The first is zero, which a plain C string could not carry.
std::string counting_bytes(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// Digests from an independent SipHash-1-3 implementation. The lengths cover a lone tail byte,
// a tail one short of a word, exactly one and two words, one word and a byte, and eight words.
TEST(SipHash13, MatchesIndependentDigestsForEveryTailLength) {
  struct Case {
    // The two 64-bit halves of the key, passed in this order.
    std::uint64_t k0, k1;
    std::string bytes;
    std::uint64_t digest;
  };
  std::uint64_t const a0 = 0xaed66ce184be2329, a1 = 0xebe9bbf1f1499052;
  std::uint64_t const b0 = 0x25556dc46dc3dca0, b1 = 0xfc3ee4dbd06f6c90;
  Case const cases[] = {
      {0, 0, "a", 0x407448d2b89b1813},
      {0, 0, "abcdefg", 0x6db12aae9070f506},
      {0, 0, "abcdefgh", 0x3f7b849c0b8e35ea},
      {0, 0, "abcdefghi", 0xf89b34a3d11eb6e5},
      {0, 0, counting_bytes(15), 0xf30eb725bb91c9ea},
      {0, 0, counting_bytes(16), 0x8972188433a5c5b7},
      {0, 0, counting_bytes(64), 0x75e05fd5bbc870c6},
      {a0, a1, "a", 0xd6300bc9f7cc0e73},
      {a0, a1, "abcdefgh", 0xfd3011ff3947e7f4},
      {a0, a1, counting_bytes(15), 0xfa87985f39e97a53},
      {a0, a1, counting_bytes(64), 0x7e644b6edc375dc8},
      {b0, b1, "abcdefghi", 0xa92684ee643fd89a},
      {b0, b1, counting_bytes(16), 0x2e932605ea370595},
      {b0, b1, from_hex("2f686f6d652f757365722f70726f6a656374ff"), 0xf419fd9b7c46cd28},
  };
  for (auto const& c : cases)
    EXPECT_EQ(siphash13(c.k0, c.k1, c.bytes), c.digest)
        << "key " << hex16(c.k0) << hex16(c.k1) << ", " << c.bytes.size() << " bytes";
}

// The marker byte is hashed too: 18 path bytes plus one make 19, which is two full words and a
// tail of three.
TEST(SipHash13, DigestOfAWorkspaceRootWithItsEndMarker) {
  EXPECT_EQ(hex16(siphash13(0, 0, std::string("/home/user/project") + '\xff')), "fef3650b8c4f41e5");
}

// The width is fixed: 0xABCDEF has six digits, so ten zeros go in front.
TEST(SipHash13, HexFormIsSixteenLowerCaseDigitsZeroPadded) {
  EXPECT_EQ(hex16(0), "0000000000000000");
  EXPECT_EQ(hex16(1), "0000000000000001");
  EXPECT_EQ(hex16(0xABCDEF), "0000000000abcdef");
  EXPECT_EQ(hex16(~std::uint64_t{0}), "ffffffffffffffff");
}

}  // namespace
}  // namespace quillop::text
