#include "device_link/protocol.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace quillop::device_link::protocol {
namespace {

namespace json = boost::json;

TEST(Envelope, encodes_only_the_keys_that_are_set_in_their_fixed_order) {
  struct Case {
    std::string name;
    Envelope envelope;
    std::string text;
  };
  std::vector<Case> const cases = {
      {"a bare ping has v then kind", Envelope::of("ping"), R"({"v":1,"kind":"ping"})"},
      {"an id follows the kind", Envelope::of("ping").with_id("dk-9"),
       R"({"v":1,"kind":"ping","id":"dk-9"})"},
      {"dst and payload without an id",
       Envelope::of("link-close").with_dst("c1").with_payload(json::object{{"reason", "revoked"}}),
       R"({"v":1,"kind":"link-close","dst":"c1","payload":{"reason":"revoked"}})"},
      {"payload keys come sorted at every level",
       Envelope::of("hello").with_payload(
           json::object{{"platform", "linux-x86_64"},
                        {"deviceName", "名字"},
                        {"remoteControlEnabled", true},
                        {"appVersion", "1.0"},
                        {"deviceId", "d"},
                        {"nested", json::object{{"b", 1}, {"a", 2}}}}),
       R"({"v":1,"kind":"hello","payload":{"appVersion":"1.0","deviceId":"d","deviceName":"名字","nested":{"a":2,"b":1},"platform":"linux-x86_64","remoteControlEnabled":true}})"},
      {"a later dst replaces the earlier one", Envelope::of("x").with_dst("a").with_dst("b"),
       R"({"v":1,"kind":"x","dst":"b"})"},
      {"text is escaped as JSON", Envelope::of("x").with_dst("a\"b\n"),
       R"({"v":1,"kind":"x","dst":"a\"b\n"})"},
  };
  for (auto const& c : cases) EXPECT_EQ(c.envelope.encode(), c.text) << c.name;
}

TEST(Envelope, parses_by_the_version_kind_and_field_rules) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  std::vector<Case> const cases = {
      {"v 1", R"({"v":1,"kind":"pong"})", true},
      {"white space around", " \n\t{\"v\":1,\"kind\":\"pong\"} \r\n", true},
      {"v 2", R"({"v":2,"kind":"pong"})", false},
      {"v as a string", R"({"v":"1","kind":"pong"})", false},
      {"v as 1.0", R"({"v":1.0,"kind":"pong"})", false},
      {"v negative", R"({"v":-1,"kind":"pong"})", false},
      {"v missing", R"({"kind":"pong"})", false},
      {"v huge", R"({"v":18446744073709551615,"kind":"pong"})", false},
      {"kind missing", R"({"v":1})", false},
      {"kind empty", R"({"v":1,"kind":""})", false},
      {"kind a number", R"({"v":1,"kind":5})", false},
      {"id a number", R"({"v":1,"kind":"invoke","id":5})", false},
      {"id an object", R"({"v":1,"kind":"invoke","id":{}})", false},
      {"src a bool", R"({"v":1,"kind":"invoke","src":true})", false},
      {"dst an array", R"({"v":1,"kind":"invoke","dst":[]})", false},
      {"an extra key", R"({"v":1,"kind":"pong","extra":[1,2]})", true},
      {"trailing text", R"({"v":1,"kind":"pong"} x)", false},
      {"two values", R"({"v":1,"kind":"pong"}{})", false},
      {"not an object", R"([1])", false},
      {"not JSON", "hello", false},
      {"empty", "", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(Envelope::try_parse(c.text).has_value(), c.accepted) << c.name;
}

TEST(Envelope, reads_null_or_missing_optional_fields_as_absent) {
  auto parsed =
      Envelope::try_parse(R"({"v":1,"kind":"invoke","id":null,"src":"c1","payload":null})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, "invoke");
  EXPECT_FALSE(parsed->id);
  EXPECT_EQ(parsed->src, std::optional<std::string>("c1"));
  EXPECT_FALSE(parsed->dst);
  EXPECT_FALSE(parsed->payload);
  EXPECT_EQ(parsed->payload_map(), json::object());

  auto array = Envelope::try_parse(R"({"v":1,"kind":"x","payload":[1]})");
  ASSERT_TRUE(array);
  ASSERT_TRUE(array->payload);
  EXPECT_EQ(array->payload_map(), json::object());

  auto object = Envelope::try_parse(R"({"v":1,"kind":"x","payload":{"a":1}})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->payload_map(), (json::object{{"a", 1}}));
}

TEST(Envelope, accepts_a_text_of_exactly_the_bound_and_refuses_one_byte_more) {
  std::string const head = R"({"v":1,"kind":"pong","pad":")";
  std::string const tail = "\"}";
  std::string text = head + std::string(kMaxFrameBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(text.size(), kMaxFrameBytes);
  EXPECT_TRUE(Envelope::try_parse(text));
  text.insert(head.size(), "a");
  ASSERT_EQ(text.size(), kMaxFrameBytes + 1);
  EXPECT_FALSE(Envelope::try_parse(text));
}

TEST(FrameId, never_repeats_across_threads) {
  auto const first = next_frame_id();
  ASSERT_TRUE(first.starts_with("dk-"));
  ASSERT_GT(first.size(), 3u);
  EXPECT_NE(first[3], '0');
  std::vector<std::vector<std::string>> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : seen)
      threads.emplace_back([&out] {
        for (int i = 0; i < 2000; ++i) out.push_back(next_frame_id());
      });
  }
  std::set<std::string> all{first};
  for (auto const& out : seen) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 1u + 4 * 2000);
  EXPECT_EQ(next_frame_id(), "dk-" + std::to_string(std::stoull(first.substr(3)) + 4 * 2000 + 1));
}

}  // namespace
}  // namespace quillop::device_link::protocol
