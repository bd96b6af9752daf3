// The limits of a record description itself, as opposed to the data read with it.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "json/json.hpp"

namespace quillop::json {
namespace {

// A record of `width` fields, all kept in one member: a description is allowed to repeat
// a member, and only the number of keys matters here.
template <std::size_t width>
struct Wide {
  std::int64_t value = 0;
};

template <std::size_t width>
Record<Wide<width>> const& json_record(std::type_identity<Wide<width>>) {
  static auto const record = [] {
    Record<Wide<width>> described(fmt::format("Wide{}", width));
    for (std::size_t index = 0; index < width; ++index)
      described.defaulted(fmt::format("f{}", index), &Wide<width>::value);
    return described;
  }();
  return record;
}

struct RecordCase {
  std::string_view name;
  std::string_view input;
  std::optional<std::int64_t> read_256;  // empty: the read fails
  std::string_view error_257;
};

TEST(RecordWidth, a_record_of_256_fields_reads_and_one_of_257_fails_every_read) {
  std::string_view const too_wide = "struct Wide257 describes 257 fields, more than the 256 a record may have";
  RecordCase const cases[] = {
      {"an object naming the last field", R"({"f255":7})", 7, too_wide},
      {"an empty object", "{}", 0, too_wide},
      {"the array form", "[1,2]", 2, too_wide},
      {"a value of the wrong type", "5", std::nullopt, too_wide},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const narrow = from_text<Wide<256>>(c.input);
    if (c.read_256) {
      ASSERT_TRUE(narrow) << narrow.error().message();
      EXPECT_EQ(narrow->value, *c.read_256);
    } else {
      EXPECT_FALSE(narrow);
    }
    auto const from_text_257 = from_text<Wide<257>>(c.input);
    ASSERT_FALSE(from_text_257);
    EXPECT_EQ(from_text_257.error().message(), c.error_257);
    auto const from_value_257 = from_value<Wide<257>>(boost::json::parse(c.input));
    ASSERT_FALSE(from_value_257);
    EXPECT_EQ(from_value_257.error().message(), c.error_257);
  }
}

TEST(RecordWidth, a_record_of_257_fields_still_writes_every_field) {
  auto const text = to_text(Wide<257>{.value = 3});
  auto const written = boost::json::parse(text).as_object();
  EXPECT_EQ(written.size(), 257u);
  EXPECT_EQ(written.at("f0").as_int64(), 3);
  EXPECT_EQ(written.at("f256").as_int64(), 3);
}

// A record read from another program's output, which has no positional form.
struct ObjectOnly {
  std::string a;
  std::optional<std::int64_t> b;
};

Record<ObjectOnly> const& json_record(std::type_identity<ObjectOnly>) {
  static auto const record =
      Record<ObjectOnly>("ObjectOnly").objects_only().required("a", &ObjectOnly::a).optional("b", &ObjectOnly::b);
  return record;
}

TEST(RecordForms, a_record_for_objects_only_refuses_the_array_form_in_both_contexts) {
  struct Case {
    std::string_view input;
    std::optional<std::string> text_error;   // empty: the read succeeds
    std::optional<std::string> value_error;
  };
  Case const cases[] = {
      {R"({"a":"x","b":2})", std::nullopt, std::nullopt},
      {R"(["x",2])", "invalid type: sequence, expected struct ObjectOnly at line 1 column 0",
       "invalid type: sequence, expected struct ObjectOnly"},
      {R"([])", "invalid type: sequence, expected struct ObjectOnly at line 1 column 0",
       "invalid type: sequence, expected struct ObjectOnly"},
      {R"("x")", R"(invalid type: string "x", expected struct ObjectOnly at line 1 column 3)",
       R"(invalid type: string "x", expected struct ObjectOnly)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    auto const text = from_text<ObjectOnly>(c.input);
    auto const value = from_value<ObjectOnly>(boost::json::parse(c.input));
    if (!c.text_error) {
      ASSERT_TRUE(text) << text.error().message();
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(text->a, "x");
      EXPECT_EQ(value->b, 2);
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().render(Rendering::with_position), *c.text_error);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().render(Rendering::with_position), *c.value_error);
  }
}

}  // namespace
}  // namespace quillop::json
