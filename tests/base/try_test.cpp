/*
 * Checks that a failed step wrapped in either macro ends the enclosing function with that step's
 * error, using small digit parsers whose error text names the offending character.
 */
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

std::expected<int, std::string> add_digits(char a, char b) {
  QUILLOP_TRY(int first, parse_digit(a));
  QUILLOP_TRY(int second, parse_digit(b));
  return first + second;
}

std::expected<void, std::string> check_digit(char c) {
  QUILLOP_TRY_VOID(parse_digit(c));
  return {};
}

TEST(Try, returns_the_value_chain_when_every_step_succeeds) {
  EXPECT_EQ(add_digits('3', '4'), 7);
}

TEST(Try, returns_the_first_failure_and_skips_the_rest) {
  // Both characters are bad, so an error naming x shows second was never parsed.
  auto result = add_digits('x', 'y');
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "not a digit: x");
  EXPECT_EQ(check_digit('z').error(), "not a digit: z");
  EXPECT_TRUE(check_digit('1'));
}

}  // namespace
