// Internally tagged objects read through json/tagged, and the record features they lean on:
// defaults computed per read, read-only fields, reading from buffered members.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/try.hpp"
#include "json/json.hpp"
#include "json/tagged.hpp"

namespace quillop::json::tagged_sample {

// `label` may be missing from an object: `{"shape":"circle","radius":2}` reads. In array form it
// still takes a place, so `["circle",2]` fails with length 1 where 2 elements are expected.
struct Circle {
  std::uint32_t radius = 0;
  std::optional<std::string> label;
};
struct Strict {
  std::string name;
};
// Has no record: the codec makes it without looking at the remaining members, so
// `{"shape":"plain","radius":"any"}` reads although that `radius` is no number.
struct Plain {};
using Shape = std::variant<Circle, Strict, Plain>;

// Counts the reads that needed a computed default.
inline int stamps_made = 0;
// The count goes up before it is multiplied, so after a reset to 0 the calls give 100, then 200. A
// stamp thus tells which call made it.
std::int64_t next_stamp() { return ++stamps_made * 100; }

struct Stamped {
  std::string id;
  std::int64_t stamp = 0;
  std::optional<std::string> secret;
};

Record<Circle> const& json_record(std::type_identity<Circle>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The name given here appears in messages: `expected struct variant Shape::Circle with 2
  // elements`.
  static auto const record =
      Record<Circle>("variant Shape::Circle").required("radius", &Circle::radius).nullable("label", &Circle::label);
  return record;
}
Record<Strict> const& json_record(std::type_identity<Strict>) {
  // Without the refusal, `other` would be passed over as `x` is for a circle; with it the read
  // ends in "unknown field `other`, expected `name`".
  static auto const record = Record<Strict>("variant Shape::Strict").refuse_unknown_keys().required("name", &Strict::name);
  return record;
}
Record<Stamped> const& json_record(std::type_identity<Stamped>) {
  // The order of these calls is the order of the array form and of the written members: `["b"]`
  // fills `id` and leaves `stamp` to `next_stamp`.
  static auto const record = Record<Stamped>("Stamped")
                                 .required("id", &Stamped::id)
                                 .defaulted_from("stamp", &Stamped::stamp, &next_stamp)
                                 .optional("secret", &Stamped::secret, Skip::always);
  return record;
}

}  // namespace quillop::json::tagged_sample

namespace quillop::json {

template <>
struct Codec<tagged_sample::Shape> {
  static Result<void> read(Decoder& in, tagged_sample::Shape& out) {
    // The position of a name is the number that comes back as `rest.tag`: "strict" gives 1. The
    // branches below rely on that order, so moving or adding a name means changing them too.
    // Static storage lets the constexpr `tag` point into the array.
    static constexpr std::array<std::string_view, 3> names = {"circle", "strict", "plain"};
    static constexpr TagDescription tag{.key = "shape", .names = names.data(), .count = names.size()};
    QUILLOP_TRY(auto form, in.begin_container(Accept::object_or_array, "internally tagged enum Shape"));
    QUILLOP_TRY(auto rest, read_tagged_rest(in, form, tag));
    // Starts as success, and the plain branch leaves it so because it has nothing to read.
    Result<void> read;
    if (rest.tag == 0) {
      // The variant is read into a local and assigned on success, so a failed variant read does
      // not leave a half-filled circle in `out`.
      tagged_sample::Circle circle;
      read = read_variant(rest, circle);
      if (read) out = circle;
    } else if (rest.tag == 1) {
      tagged_sample::Strict strict;
      read = read_variant(rest, strict);
      if (read) out = strict;
    } else {
      out = tagged_sample::Plain{};
    }
    // The variant's error passes through the container, which places it on the tagged object: a
    // bad radius in the first element of a list has the path `[0]`, with no `radius` step after
    // it.
    if (!read) return std::unexpected(in.fail_container(std::move(read).error()));
    return in.end_container();
  }
};

namespace {

using tagged_sample::Circle;
using tagged_sample::Shape;

struct TaggedCase {
  char const* name;
  char const* input;
  std::string text_outcome;   // "ok" or the message read from text
  // The two outcomes differ for repeated known keys: the text shows both members, while a parsed
  // object holds one per key. `radius` given twice is therefore an error from text and "ok" from a
  // value.
  std::string value_outcome;  // empty: the same from a parsed value
};

std::string outcome_of(Result<Shape> const& read) { return read ? "ok" : read.error().message(); }

TEST(Tagged, reads_the_tag_anywhere_and_the_variant_from_what_is_left) {
  // Lengths in the array messages leave the tag out: `["circle",2]` has length 1 and
  // `["strict","n",3]` has length 2.
  std::vector<TaggedCase> const cases = {
      {"tag first", R"({"shape":"circle","radius":2})", "ok", ""},
      {"tag last", R"({"radius":2,"label":null,"shape":"circle"})", "ok", ""},
      {"no tag", R"({"radius":2})", "missing field `shape`", ""},
      {"empty array", "[]", "missing field `shape`", ""},
      {"tag twice", R"({"shape":"circle","radius":2,"shape":"circle"})", "duplicate field `shape`", "ok"},
      {"variant key twice", R"({"shape":"circle","radius":2,"radius":3})", "duplicate field `radius`", "ok"},
      {"unknown key twice", R"({"shape":"circle","radius":2,"x":1,"x":2})", "ok", ""},
      {"unknown tag", R"({"shape":"square"})", "unknown variant `square`, expected one of `circle`, `strict`, `plain`",
       ""},
      {"tag not a string", R"({"shape":null})", "invalid type: null, expected variant identifier", ""},
      {"variant key missing", R"({"shape":"circle"})", "missing field `radius`", ""},
      {"variant refusing a key", R"({"shape":"strict","name":"n","other":1})",
       "unknown field `other`, expected `name`", ""},
      {"members of a plain variant", R"({"shape":"plain","radius":"any"})", "ok", ""},
      {"array form", R"(["circle",2,"l"])", "ok", ""},
      {"array form stopping early", R"(["circle",2])", "invalid length 1, expected struct variant Shape::Circle with 2 elements",
       ""},
      {"one-field array form", R"(["strict"])", "invalid length 0, expected struct variant Shape::Strict with 1 element",
       ""},
      {"array form too long", R"(["strict","n",3])", "invalid length 2, expected fewer elements in array", ""},
      {"wrong type", "7", "invalid type: integer `7`, expected internally tagged enum Shape", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of(from_text<Shape>(c.input)), c.text_outcome);
    auto const parsed = parse(c.input);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(outcome_of(from_value<Shape>(*parsed)), c.value_outcome.empty() ? c.text_outcome : c.value_outcome);
  }
  // Both members come before the tag, so their values must survive being buffered until the
  // variant is known.
  auto const circle = from_text<Shape>(R"({"label":"l","radius":5,"shape":"circle"})");
  ASSERT_TRUE(circle);
  EXPECT_EQ(std::get<Circle>(*circle).radius, 5u);
  EXPECT_EQ(std::get<Circle>(*circle).label, "l");
}

TEST(Tagged, a_variant_failure_is_placed_on_the_tagged_object) {
  auto const read = from_text<std::vector<Shape>>(R"([{"shape":"circle","radius":-1}])");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read.error().path(), "[0]");
}

TEST(RecordDefaults, a_computed_default_is_made_once_per_read_without_the_key) {
  using tagged_sample::Stamped;
  // The counter is shared by the whole program, so the exact stamps below need it back at 0 first.
  tagged_sample::stamps_made = 0;
  auto const given = from_text<Stamped>(R"({"id":"a","stamp":7})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->stamp, 7);
  EXPECT_EQ(tagged_sample::stamps_made, 0);
  auto const first = from_text<Stamped>(R"({"id":"a"})");
  auto const second = from_value<Stamped>(*parse(R"(["b"])"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->stamp, 100);
  EXPECT_EQ(second->stamp, 200);
  // Fails for the missing `id`. `stamp` is given, so no default is drawn and the count stays at 2.
  EXPECT_FALSE(from_text<Stamped>(R"({"stamp":1})"));
  EXPECT_EQ(tagged_sample::stamps_made, 2);
}

TEST(RecordDefaults, a_read_only_field_reads_and_is_never_written) {
  using tagged_sample::Stamped;
  auto const read = from_text<Stamped>(R"({"id":"a","stamp":1,"secret":"sk"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->secret, "sk");
  // `Skip::always` acts on writing alone: `secret` holds "sk" at this point and is still left out.
  EXPECT_EQ(to_text(*read), R"({"id":"a","stamp":1})");
}

}  // namespace
}  // namespace quillop::json
