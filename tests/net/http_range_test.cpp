#include "net/http_range.hpp"

#include <gtest/gtest.h>

namespace quillop::net::http_range {
namespace {

struct RangeCase {
  char const* name;
  std::optional<std::string_view> value;
  std::uint64_t body_length;
  std::optional<ByteRange> expected;  // nothing: the whole body
};

class SatisfiableRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SatisfiableRangeTest, answers_one_range_or_the_whole_body) {
  auto const& c = GetParam();
  EXPECT_EQ(satisfiable_range(c.value, c.body_length), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SatisfiableRangeTest,
    ::testing::Values(
        RangeCase{"no_value", std::nullopt, 10, std::nullopt},
        RangeCase{"first_four", "bytes=0-3", 10, ByteRange{0, 3}},
        RangeCase{"open_end", "bytes=5-", 10, ByteRange{5, 9}},
        RangeCase{"suffix", "bytes=-3", 10, ByteRange{7, 9}},
        RangeCase{"suffix_longer_than_body", "bytes=-20", 10, ByteRange{0, 9}},
        RangeCase{"end_cut_to_last_byte", "bytes=3-100", 10, ByteRange{3, 9}},
        RangeCase{"plus_signs", "bytes=+2-+4", 10, ByteRange{2, 4}},
        RangeCase{"spaces_everywhere", " bytes= 2 - 4 ", 10, ByteRange{2, 4}},
        RangeCase{"tabs_and_unicode_space", "\tbytes=2-4\u00a0", 10, ByteRange{2, 4}},
        RangeCase{"last_byte_alone", "bytes=9-9", 10, ByteRange{9, 9}},
        RangeCase{"largest_end", "bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
        RangeCase{"start_at_length", "bytes=10-", 10, std::nullopt},
        RangeCase{"end_before_start", "bytes=5-2", 10, std::nullopt},
        RangeCase{"empty_suffix", "bytes=-0", 10, std::nullopt},
        RangeCase{"two_ranges", "bytes=0-1,4-5", 10, std::nullopt},
        RangeCase{"letters", "bytes=a-b", 10, std::nullopt},
        RangeCase{"unit_in_capitals", "BYTES=0-3", 10, std::nullopt},
        RangeCase{"other_unit", "items=0-3", 10, std::nullopt},
        RangeCase{"space_before_equals", "bytes =0-3", 10, std::nullopt},
        RangeCase{"dash_alone", "bytes=-", 10, std::nullopt},
        RangeCase{"no_dash", "bytes=3", 10, std::nullopt},
        RangeCase{"sign_alone", "bytes=+-4", 10, std::nullopt},
        RangeCase{"negative_end", "bytes=2--4", 10, std::nullopt},
        RangeCase{"start_overflows", "bytes=18446744073709551616-", 10, std::nullopt},
        RangeCase{"digits_then_letter", "bytes=1x-4", 10, std::nullopt},
        RangeCase{"empty_body", "bytes=0-0", 0, std::nullopt},
        RangeCase{"empty_body_suffix", "bytes=-5", 0, std::nullopt}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ContentRangeTest, names_both_ends_and_the_whole_length) {
  EXPECT_EQ(content_range({0, 3}, 10), "bytes 0-3/10");
  EXPECT_EQ(content_range({7, 9}, 10), "bytes 7-9/10");
}

}  // namespace
}  // namespace quillop::net::http_range
