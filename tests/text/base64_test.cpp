/*
 * Pins the base64 functions to exact results: encoding with padding, strict decoding of the
 * standard alphabet, and decoding of the URL-safe alphabet without padding. The refusal tests
 * compare whole error texts, so wording, symbol codes and offsets are all part of what must stay
 * stable.
 */
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillop::text {
namespace {

// Inputs with a zero byte or high bytes are built with an explicit length, since a plain literal
// would end at the zero.
TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  Case const cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3f", 4), "//4APw=="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves a remainder of 1 when divided by 3, so the lengths 0, 37, 74 and on go through all
  // three padding forms in turn.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    auto const part = all.substr(0, length);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
  }
}

// Symbols are reported by decimal code and byte offset, and an "=" with data after it counts as a
// bad symbol. Trailing padding is left out of the reported length, so "Z===" has length 1. In
// "Zh==" the h is 100001 in binary: its low four bits belong to no byte and must be zero, as in g,
// 100000.
TEST(Base64, RefusesNonCanonicalTextWithTheDecoderTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  Case const cases[] = {
      {"!!!!", "Invalid symbol 33, offset 0."},
      {"Zm9v!A==", "Invalid symbol 33, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9v Zg==", "Invalid symbol 32, offset 4."},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Z===", "Invalid input length: 1"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (auto const& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

// "-_8" gives the same two bytes as "+/8=" does in the standard alphabet.
TEST(Base64Url, DecodesTheUrlSafeAlphabetWithoutPadding) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  Case const cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_8", std::string("\xfb\xff", 2)},
      {"eyJleHAiOjF9", R"({"exp":1})"},
  };
  for (auto const& c : cases) {
    auto decoded = base64url_decode_unpadded(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

// Padding has no meaning here, so "=" is refused like any foreign symbol, with its code 61 and
// offset, and not with a padding error. Leftover bits must still be zero.
TEST(Base64Url, RefusesPaddingTheStandardAlphabetAndStrayBits) {
  struct Case {
    std::string text;
    std::string error;
  };
  Case const cases[] = {
      {"Zg==", "Invalid symbol 61, offset 2."},
      {"+_8", "Invalid symbol 43, offset 0."},
      {"-/8", "Invalid symbol 47, offset 1."},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
  };
  for (auto const& c : cases) {
    auto decoded = base64url_decode_unpadded(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quillop::text
