// Writers: number forms, escaping, layouts, sorted and declared member order, round trips.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "json/json.hpp"
#include "sample_records.hpp"
#include "support/json_trees.hpp"

namespace quillop::json {
namespace {

using namespace sample;

// Opened as binary so that the bytes, line ends and byte order mark included, arrive unchanged for
// exact comparison. A file that cannot be opened gives an empty string, which shows up as a failed
// expectation in the caller and not as an error here.
std::string read_fixture(std::string const& name) {
  std::ifstream in(std::string(QUILLOP_TEST_FIXTURES_DIR) + "/json/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cases sit on both sides of the switch to exponents: 1e15 is written out in full and 1e16 is
// not, 1e-5 is written out and 1e-7 is not. The point in "60.0" matters for reading back, since
// "60" would come back as an integer and not as a double.
TEST(WriterNumbers, doubles_take_their_shortest_form_and_keep_the_point) {
  struct Case {
    double value;
    std::string_view text;
  } const cases[] = {
      {1.5, "1.5"},         {60.0, "60.0"},     {0.0, "0.0"},
      {-0.0, "-0.0"},       {0.1, "0.1"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1e20, "1e20"},     {123456.789, "123456.789"},
      {1e-5, "0.00001"},    {1e-7, "1e-7"},     {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
      {-9.223372036854776e18, "-9.223372036854776e18"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.value;
    auto const back = parse(c.text);
    ASSERT_TRUE(back) << c.text;
    // `as_double` refuses an integer value, so this also holds the kind. Zero and minus zero
    // compare equal, so the sign of -0.0 is held by the text comparison above and not by this one.
    EXPECT_EQ(back->as_double(), c.value) << c.text;
  }
}

TEST(WriterNumbers, integers_stay_exact_and_non_finite_doubles_become_null) {
  // The largest uint64 and the smallest int64 would lose digits if they passed through a double.
  // JSON has no form for infinity, hence the null.
  boost::json::value value = {std::uint64_t{18446744073709551615ull}, std::int64_t{INT64_MIN},
                              std::numeric_limits<double>::infinity()};
  EXPECT_EQ(json::serialize(value), "[18446744073709551615,-9223372036854775808,null]");
}

TEST(WriterText, escapes_only_what_the_format_requires) {
  boost::json::value value = boost::json::string("q\" b\\ / \b\f\n\r\t \x01\x1f \x7f é 中");
  EXPECT_EQ(json::serialize(value), "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f \x7f é 中\"");
}

TEST(WriterText, long_texts_with_escapes_read_back_unchanged) {
  std::string text;
  // Every seventh piece is a plain run and the others mix plain bytes with escapes, so over 30,000
  // bytes the writer keeps changing between copying and escaping while its output grows.
  for (int i = 0; i < 3000; ++i) text += i % 7 ? "ab\"\\\n\x01é" : "plain text of some length ";
  auto const written = json::serialize(boost::json::value(boost::json::string(text)));
  auto const back = parse(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), text);
}

TEST(WriterLayout, sorts_keys_at_every_level_by_their_bytes) {
  // Byte order is not alphabetical order: "B" (0x42) comes before "a" (0x61), and "é", whose first
  // byte is 0xC3, comes after "z". Sorting reaches objects inside arrays, while array elements
  // keep their places.
  auto const value = parse(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":1,"B":2,"ab":3,"é":4,"z":5})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json::serialize(*value), R"({"B":2,"a":1,"ab":3,"b":{"x":[{"c":2,"d":1}],"y":1},"z":5,"é":4})");
  EXPECT_EQ(json::serialize(*value, Layout::compact, KeyOrder::as_given),
            R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":1,"B":2,"ab":3,"é":4,"z":5})");
}

TEST(WriterLayout, pretty_configuration_text_matches_its_fixture_byte_for_byte) {
  auto const input = read_fixture("config_input.json");
  // Makes sure the fixture still starts with a byte order mark. If an editor dropped it, the parse
  // below would pass without having skipped anything.
  ASSERT_TRUE(input.starts_with("\xEF\xBB\xBF"));
  auto const value = parse(input, ReadOptions{.byte_order_mark = ByteOrderMark::skip});
  ASSERT_TRUE(value) << value.error().render(Rendering::with_position);
  EXPECT_EQ(json::serialize(*value, Layout::pretty), read_fixture("config_sorted_pretty.json"));
}

TEST(WriterLayout, pretty_writes_empty_containers_inline) {
  EXPECT_EQ(json::serialize(boost::json::value(boost::json::object()), Layout::pretty), "{}");
  EXPECT_EQ(json::serialize(boost::json::value(boost::json::array()), Layout::pretty), "[]");
  auto const value = parse(R"({"a":[],"b":{}})");
  EXPECT_EQ(json::serialize(*value, Layout::pretty), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

// The written form stated as plainly as it can be: byte by byte escapes, keys sorted as
// byte strings, indentation appended a level at a time. The writer's faster paths (runs of
// plain bytes copied at once, key prefixes sorted as numbers, a sort skipped for keys
// already in order) must give exactly its text.
std::string plain_escaped(std::string_view text) {
  std::string out = "\"";
  for (char const c : text) {
    // `char` may be signed, and then the first byte of "é", 0xC3, would be negative and count as
    // below 0x20. The unsigned copy keeps such bytes out of the escape branch.
    auto const byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += "0123456789abcdef"[byte >> 4];
          out += "0123456789abcdef"[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Appends `value` to `out` and calls itself for elements and members. `depth` is the level of the
// container itself: what it holds is indented one level deeper, and its closing bracket returns to
// `depth`.
void plain_write(std::string& out, boost::json::value const& value, Layout layout, KeyOrder order, std::size_t depth) {
  // Does nothing in the compact layout, so the code below can ask for a line break without
  // checking the layout each time.
  auto const line = [&](std::size_t level) {
    if (layout == Layout::pretty) out += "\n" + std::string(level * 2, ' ');
  };
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); return;
    case boost::json::kind::double_:
      // Infinities and NaN have no JSON form and would make the document unreadable, so they are
      // written as null.
      out += std::isfinite(value.get_double()) ? format_double(value.get_double()) : "null";
      return;
    case boost::json::kind::string: out += plain_escaped(value.get_string()); return;
    case boost::json::kind::array: {
      out += '[';
      auto const& array = value.get_array();
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ',';
        line(depth + 1);
        plain_write(out, array[i], layout, order, depth + 1);
      }
      // The closing bracket gets its own line if something was written before it. Without the
      // check an empty array would be split over two lines and not be `[]`.
      if (!array.empty()) line(depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Sorting pointers leaves the const object untouched and copies no members. They stay valid
      // because nothing changes the object while it is written.
      std::vector<boost::json::key_value_pair const*> members;
      for (auto const& member : value.get_object()) members.push_back(&member);
      if (order == KeyOrder::sorted)
        std::sort(members.begin(), members.end(), [](auto const* a, auto const* b) {
          // `string_view` compares bytes as unsigned and puts a prefix first, so "ab" comes before
          // "ab" followed by a zero byte, and 0xC3 comes after 0x7f. Keys in an object are unique,
          // so an unstable sort still gives one result.
          return std::string_view(a->key()) < std::string_view(b->key());
        });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        line(depth + 1);
        out += plain_escaped(members[i]->key());
        out += layout == Layout::pretty ? ": " : ":";
        plain_write(out, members[i]->value(), layout, order, depth + 1);
      }
      if (!members.empty()) line(depth);
      out += '}';
      return;
    }
  }
}

std::string plain_serialize(boost::json::value const& value, Layout layout, KeyOrder order) {
  std::string out;
  plain_write(out, value, layout, order, 0);
  return out;
}

// Every byte that needs an escape at every offset of texts from 0 to 40 bytes long, so each
// position within the runs of 4, 8 and 16 bytes the writer copies at once is met; and keys
// that tie on their first 8 bytes, end there, or hold bytes of 0 and of 0x80 and above.
TEST(WriterText, escapes_every_byte_at_every_offset_as_the_plain_writer_does) {
  // The count of 10 takes in the listed bytes, and the zero byte is added separately. 0x7f is in
  // the list although it is written unescaped: it must pass through at every offset as well.
  std::string const specials = std::string("\"\\\b\f\n\r\t\x01\x1f\x7f", 10) + std::string(1, '\0');
  for (std::size_t length = 0; length <= 40; ++length) {
    // Distinct letters, so that a run copied from the wrong offset shows.
    std::string plain;
    for (std::size_t i = 0; i < length; ++i) plain += static_cast<char>('A' + i % 26 + (i / 26) * 6);
    EXPECT_EQ(serialize(boost::json::value(boost::json::string(plain))), plain_escaped(plain)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (char const special : specials) {
        std::string text = plain;
        // Overwrites one byte and keeps the length, so the special byte visits each offset while
        // its neighbours stay plain. The bytes on both sides must still be copied exactly once.
        text[at] = special;
        std::string const expected = plain_escaped(text);
        EXPECT_EQ(serialize(boost::json::value(boost::json::string(text))), expected) << length << " at " << at;
        boost::json::object keyed;
        // The same text is used as a key too, so escaping is checked for member names as well as
        // for string values.
        keyed[text] = 1;
        EXPECT_EQ(serialize(keyed, Layout::pretty), "{\n  " + expected + ": 1\n}") << length << " at " << at;
      }
    }
  }
  std::string const non_ascii = "é中\xF0\x9F\x98\x80 ünïcødé text running past sixteen bytes";
  // Cuts by byte and not by character, so some suffixes begin in the middle of "é" or of the
  // four-byte character. The writer does not check for UTF-8 and must copy those bytes as they
  // are. The last cut leaves an empty string.
  for (std::size_t cut = 0; cut <= non_ascii.size(); ++cut) {
    auto const text = non_ascii.substr(cut);
    EXPECT_EQ(serialize(boost::json::value(boost::json::string(text))), "\"" + text + "\"") << cut;
  }
}

TEST(WriterLayout, orders_keys_that_share_or_end_at_their_first_eight_bytes_by_their_bytes) {
  // Keys such as "abcdefgh10" and "abcdefgh2" agree on eight bytes and are settled by the ninth,
  // '1' before '2'. "abcdefgh" ends exactly there and must come before both.
  boost::json::object object;
  for (std::string_view const key :
       {"abcdefgh2", "abcdefgh10", "abcdefgh", "abcdefg", "abcdefgh\x01", "abcdefghz", "abc", "", "ab\xC3\xA9",
        "ab\x7f", "abcdefgh1", "zzzzzzzzzzzzzzzz", "zzzzzzzzzzzzzzzy"})
    object[key] = key.size();
  // The lengths are given because a plain literal would end at its zero byte. Filled up with zeros
  // to eight bytes, "ab" and "ab" plus a zero byte look the same, so the shorter key comes first
  // only if the length is compared too.
  object[std::string_view("ab\0c", 4)] = 4;
  object[std::string_view("ab\0", 3)] = 3;
  object[std::string_view("ab", 2)] = 2;
  boost::json::value const value(object);
  for (auto const layout : {Layout::compact, Layout::pretty})
    for (auto const order : {KeyOrder::sorted, KeyOrder::as_given})
      EXPECT_EQ(serialize(value, layout, order), plain_serialize(value, layout, order));
}

// A document of every kind at random depths, with keys inserted out of order and some
// objects already in order (as a read file gives them), written in both layouts and orders.
boost::json::value generated_document(std::mt19937& random, int depth) {
  // Gives 0 to `bound` - 1, both included, so `pick(6)` used as a loop count makes from none to
  // five pieces.
  auto pick = [&](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random); };
  auto text = [&] {
    static constexpr std::string_view pieces[] = {"plain", "é", "中文", "\"", "\\", "\n", "\t", "\x01", "\x1f",
                                                  "/", " ", "a long run of plain text of forty bytes.", "\x7f"};
    std::string out;
    for (int i = pick(6); i > 0; --i) out += pieces[pick(std::size(pieces))];
    return out;
  };
  // Kinds 7 and 8 are the array and the object. From depth 5 on the choice stops at 6, which
  // leaves scalars and ends the recursion.
  int const kind = depth >= 5 ? pick(7) : pick(9);
  switch (kind) {
    case 0: return nullptr;
    case 1: return pick(2) == 1;
    case 2: return std::int64_t{pick(2000000)} - 1000000;
    // Within a thousand of the largest uint64, so each of these lies above INT64_MAX and cannot be
    // held as an int64.
    case 3: return std::uint64_t{18446744073709551615ull} - static_cast<std::uint64_t>(pick(1000));
    case 4: {
      // All samples are finite. An infinity would be written as null, and the document read back
      // would no longer equal the one that was written.
      double const samples[] = {0.0, -0.0, 1.5, 1e300, 5e-324, -123456.789, 1e16, 0.1};
      return samples[pick(std::size(samples))];
    }
    case 5:
    case 6: return boost::json::string(text());
    case 7: {
      boost::json::array array;
      for (int i = pick(6); i > 0; --i) array.push_back(generated_document(random, depth + 1));
      return array;
    }
    default: {
      boost::json::object object;
      int const count = pick(40);
      bool const in_order = pick(2) == 1;
      for (int i = 0; i < count; ++i) {
        // The padded keys rise in byte order, "key0002" before "key0010", which gives an object
        // that is already sorted. The other form comes in no order and can repeat, in which case
        // the later value replaces the earlier and the object ends up with fewer than `count`
        // members.
        std::string key = in_order ? fmt::format("key{:04}", i) : fmt::format("member-{}{}", pick(200), text());
        object[key] = generated_document(random, depth + 1);
      }
      return object;
    }
  }
}

TEST(WriterLayout, a_large_generated_document_is_written_as_the_plain_writer_writes_it) {
  // The fixed seed gives the same engine output on each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  boost::json::object root;
  // Counts down from 150 to 1, so the root is inserted out of order. By bytes "entry-10" also
  // comes before "entry-9", so neither insertion nor numeric order happens to be the sorted one.
  for (int i = 0; i < 150; ++i) root[fmt::format("entry-{}", 150 - i)] = generated_document(random, 0);
  boost::json::value const document(std::move(root));
  for (auto const layout : {Layout::compact, Layout::pretty}) {
    for (auto const order : {KeyOrder::sorted, KeyOrder::as_given}) {
      auto const written = serialize(document, layout, order);
      // Stops at the first difference, since reading back a wrong text would tell nothing more.
      ASSERT_EQ(written, plain_serialize(document, layout, order));
      auto const back = parse(written);
      ASSERT_TRUE(back) << back.error().render(Rendering::with_position);
      // Boost.JSON compares objects without regard to member order, so the sorted text must read
      // back equal to the unsorted document as well.
      EXPECT_EQ(*back, document);
    }
  }
  ASSERT_GT(serialize(document, Layout::pretty).size(), 100000u) << "large enough to grow the buffer many times";
  // Appended after what the output already holds, as serialize_to promises.
  std::string out = "prefix:";
  serialize_to(out, document, Layout::pretty);
  EXPECT_EQ(out, "prefix:" + plain_serialize(document, Layout::pretty, KeyOrder::sorted));
}

// `levels` counts the containers, the empty innermost one included: `nested(127, false)` starts
// with `[]` and wraps it 126 times. Moving the value into each new outer container avoids copying
// the whole chain at every step.
boost::json::value nested(int levels, bool objects) {
  boost::json::value value = objects ? boost::json::value(boost::json::object()) : boost::json::value(boost::json::array());
  for (int i = 1; i < levels; ++i) {
    boost::json::value outer = objects ? boost::json::value(boost::json::object()) : boost::json::value(boost::json::array());
    if (objects)
      outer.get_object()["k"] = std::move(value);
    else
      outer.get_array().push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// A value made in memory reads back from its written text as read_back_value says, kind for
// kind, or neither reads back; held on the storage it was given.
TEST(WriterReadBack, the_read_back_value_is_what_a_parse_of_the_written_text_gives) {
  boost::json::object out_of_order;
  for (std::string_view const key : {"z", "a", "B", "\xC3\xA9", "", "ab", "a\nb"}) out_of_order[key] = key.size();
  // Unsorted keys at two further levels, so that sorting the outermost object alone would not be
  // enough.
  out_of_order["inner"] = boost::json::object{{"y", 1}, {"x", boost::json::object{{"d", 1}, {"c", 2}}}};
  double const infinity = std::numeric_limits<double>::infinity();
  // A uint64 5 and an int64 5 have the same text, so the value read back must take the kind a
  // parse picks and not the kind it was made with. The pairs of 127 and 128 levels stand on the
  // two sides of the nesting limit.
  struct Case {
    char const* name;
    boost::json::value value;
  } const cases[] = {
      {"doubles", boost::json::array{1.5, 60.0, 0.0, -0.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 0.1, -1e15}},
      {"non-finite numbers become null", boost::json::array{infinity, -infinity, std::nan("")}},
      {"integers keep their kinds as read",
       boost::json::array{std::int64_t{INT64_MIN}, std::int64_t{-1}, std::int64_t{0}, std::uint64_t{5},
                          std::uint64_t{INT64_MAX}, std::uint64_t{INT64_MAX} + 1, std::uint64_t{UINT64_MAX}}},
      {"escapes", boost::json::object{{std::string("k\"\\\n\x01", 5) + std::string(1, '\0'),
                                        std::string("q\" b\\ / \b\f\n\r\t \x01\x1f \x7f") + std::string(1, '\0')}}},
      {"non-ASCII", boost::json::object{{"中文", "é中\xF0\x9F\x98\x80"}, {"\xC3\xA9", "\xF4\x8F\xBF\xBF"}}},
      {"nested empty containers", boost::json::object{{"a", boost::json::array()}, {"b", boost::json::object()},
                                                      {"c", boost::json::array{boost::json::array(), boost::json::object(),
                                                                               boost::json::array{boost::json::array()}}}}},
      {"keys out of order at every level", out_of_order},
      {"scalars at the root", "text"},
      {"127 levels of arrays", nested(127, false)},
      {"128 levels of arrays do not read back", nested(128, false)},
      {"127 levels of objects", nested(127, true)},
      {"128 levels of objects do not read back", nested(128, true)},
      {"a string that is not UTF-8", boost::json::array{"ok", "\xFF"}},
      {"a key that is not UTF-8", boost::json::object{{"ok", 1}, {"\xC3", 2}}},
      {"an encoded surrogate", boost::json::array{"\xED\xA0\x80"}},
      {"an overlong form", boost::json::object{{"k", "\xC0\xAF"}}},
  };
  // Uses the parse of the written text as the expected answer, so no case states its own outcome:
  // what is held is that both succeed or both fail. An ASSERT here leaves just this lambda, so the
  // cases after a failing one still run.
  auto const check = [](std::string_view name, boost::json::value const& value) {
    for (auto const layout : {Layout::compact, Layout::pretty}) {
      auto const parsed = parse(serialize(value, layout, KeyOrder::sorted));
      // A fresh resource for each layout, so the storage comparison below cannot be met by the
      // default storage or by one left from an earlier round.
      auto const storage = boost::json::make_shared_resource<boost::json::monotonic_resource>();
      auto const back = read_back_value(value, storage);
      ASSERT_EQ(back.has_value(), parsed.has_value()) << name;
      // Both refused the value, so there are no trees to compare.
      if (!back) continue;
      EXPECT_TRUE(test_support::identical_json_trees(*back, *parsed)) << name;
      EXPECT_EQ(back->storage(), storage) << name;
    }
  };
  for (auto const& c : cases) check(c.name, c.value);
  std::mt19937 random(7);
  boost::json::object root;
  for (int i = 0; i < 60; ++i) root[fmt::format("entry-{}", 60 - i)] = generated_document(random, 0);
  check("a generated document", root);
}

// Filled to tell writers apart: a name that needs escapes, the largest u32 and the smallest int64,
// and a `runtime_config` with "z" before "a" to show whether held keys are sorted.
// `mcp_enabled_servers` is present but empty, which must be written as `[]` and not skipped.
DirectInput sample_input() {
  DirectInput input;
  input.name = "名前 \"quoted\"";
  input.executor = TaskExecutor::agent;
  input.workspace_id = "w";
  input.workspace_path = "/p";
  input.task_md_content = "line\nline";
  input.execution_mode = TaskExecutionMode::recurring;
  input.run_mode = TaskRunMode::single_session;
  input.end_conditions = EndConditions{.deadline = -1, .max_runs = 3};
  input.interval_minutes = 4294967295u;
  input.dispatch_at = INT64_MIN;
  input.runtime_config = *parse(R"({"z":1,"a":[true,null,2.5]})");
  input.mcp_enabled_servers = std::vector<std::string>{};
  input.tags = {"x"};
  return input;
}

TEST(WriterRecords, write_members_in_declared_order_and_skip_what_is_absent) {
  // Two orders meet here: the record's members keep their declared order, while the keys inside
  // the held `runtimeConfig` are sorted.
  EXPECT_EQ(to_text(sample_input()),
            R"({"name":"名前 \"quoted\"","executor":"agent","workspaceId":"w","workspacePath":"/p",)"
            R"("taskMdContent":"line\nline","executionMode":"recurring","runMode":"single-session",)"
            R"("endConditions":{"deadline":-1,"maxRuns":3},"intervalMinutes":4294967295,)"
            R"("dispatchAt":-9223372036854775808,"runtimeConfig":{"a":[true,null,2.5],"z":1},)"
            R"("mcpEnabledServers":[],"tags":["x"]})");
  // Members that are not optional are written even when empty, and the enums show their defaults
  // "user" and "once". The absent optional members leave no trace, not even a null.
  DirectInput bare;
  EXPECT_EQ(to_text(bare),
            R"({"name":"","executor":"user","workspaceId":"","workspacePath":"","taskMdContent":"","executionMode":"once"})");
  bare.worktree_mode = true;
  EXPECT_TRUE(to_text(bare).ends_with(R"("worktreeMode":true})"));
}

TEST(WriterRecords, a_record_as_a_value_comes_out_with_sorted_keys) {
  // Once turned into a value the record is an ordinary object, so its own members are sorted as
  // well, unlike in `to_text`.
  EXPECT_EQ(json::serialize(to_value(sample_input())),
            R"({"dispatchAt":-9223372036854775808,"endConditions":{"deadline":-1,"maxRuns":3},)"
            R"("executionMode":"recurring","executor":"agent","intervalMinutes":4294967295,)"
            R"("mcpEnabledServers":[],"name":"名前 \"quoted\"","runMode":"single-session",)"
            R"("runtimeConfig":{"a":[true,null,2.5],"z":1},"tags":["x"],"taskMdContent":"line\nline",)"
            R"("workspaceId":"w","workspacePath":"/p"})");
}

// The text an IPC answer may send unread is the value tree's text, held values' keys as held.
TEST(WriterRecords, written_json_is_the_text_of_the_value_in_the_order_it_holds) {
  std::vector<DirectInput> const rows{sample_input(), DirectInput{}, sample_input()};
  auto const written = write_json(rows);
  // Holds for `as_given` because `to_value` inserts members in the same order in which the direct
  // writer emits them. If the two orders drift apart, this comparison fails.
  EXPECT_EQ(written.text(), json::serialize(to_value(rows), Layout::compact, KeyOrder::as_given));
  // Held keys keep "z" before "a" here, whereas `to_text` would write "a" first.
  EXPECT_NE(written.text().find(R"("runtimeConfig":{"z":1,"a":[true,null,2.5]})"), std::string_view::npos);
  auto const back = parse(written.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, to_value(rows));
  EXPECT_EQ(write_json(std::vector<DirectInput>{}).text(), "[]");
}

TEST(WriterRecords, records_read_back_equal_from_text_and_from_values) {
  auto const input = sample_input();
  auto const from_compact = from_text<DirectInput>(to_text(input));
  ASSERT_TRUE(from_compact) << from_compact.error().render(Rendering::with_path_and_position);
  EXPECT_EQ(*from_compact, input);
  auto const from_pretty = from_text<DirectInput>(to_text(input, Layout::pretty));
  ASSERT_TRUE(from_pretty);
  EXPECT_EQ(*from_pretty, input);
  auto const from_parsed = from_value<DirectInput>(to_value(input));
  ASSERT_TRUE(from_parsed) << from_parsed.error().message();
  EXPECT_EQ(*from_parsed, input);

  Credentials store;
  store.schema_version = 1;
  // The largest uint64 must keep every digit through the text and back, which a double could not
  // do.
  store.next_credential_version = 18446744073709551615ull;
  store.last_auth_error = AuthError{.code = "store_busy", .message = "凭据", .http_status = 429, .retryable = true};
  store.extra["k"] = boost::json::value{1, "two"};
  auto const pretty = to_text(store, Layout::pretty);
  EXPECT_EQ(pretty,
            "{\n  \"schemaVersion\": 1,\n  \"nextCredentialVersion\": 18446744073709551615,\n"
            "  \"lastAuthError\": {\n    \"code\": \"store_busy\",\n    \"message\": \"凭据\",\n"
            "    \"httpStatus\": 429,\n    \"retryable\": true\n  },\n  \"extra\": {\n    \"k\": [\n      1,\n"
            "      \"two\"\n    ]\n  },\n  \"quarantined\": false\n}");
  auto const back = from_text<Credentials>(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, store);
}

TEST(WriterRecords, untagged_values_write_the_shape_they_hold) {
  // The flag beside the list decides the shape: with true the single status is written as a bare
  // string, with false the statuses are written as an array.
  ListInput one{StatusFilter{{TaskStatus::blocked}, true}};
  EXPECT_EQ(to_text(one), R"({"status":"blocked"})");
  ListInput many{StatusFilter{{TaskStatus::done, TaskStatus::todo}, false}};
  EXPECT_EQ(to_text(many), R"({"status":["done","todo"]})");
}

}  // namespace
}  // namespace quillop::json
