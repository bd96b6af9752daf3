/*
 * Decodes single named arguments out of command payloads and compares the value, or the exact
 * wording of the failure, with what is expected. Each test builds a `Payload` from JSON or raw
 * bytes, wraps it in a `CommandArgs` with the command's name, and asks for a key through
 * `required` or `optional`. Failures share one frame that names the key and the command and then
 * gives the reason, so a changed wording in the decoder shows up here as a string mismatch.
 */
#include "framework/command_args.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quillop::framework {
namespace {

// `boost::json::parse` throws on malformed text, so a mistyped literal ends the test with an
// exception instead of passing for a payload.
Payload payload_json(std::string_view text) { return boost::json::parse(text); }

TEST(CommandArgs, decodes_or_words_each_failure_in_the_command_frame) {
  struct Case {
    char const* name;
    Payload payload;
    std::string expected;  // the decoded text, or the failure
  };
  std::vector<Case> cases = {
      {"present text", payload_json(R"({"tabId":"t1"})"), "ok:t1"},
      {"other members are ignored", payload_json(R"({"tabId":"t1","extra":[1,2]})"), "ok:t1"},
      {"missing key", payload_json(R"({})"),
       "invalid args `tabId` for command `cmd_x`: command cmd_x missing required key tabId"},
      {"payload not an object", payload_json(R"([1])"),
       "invalid args `tabId` for command `cmd_x`: command cmd_x missing required key tabId"},
      {"integer", payload_json(R"({"tabId":5})"), "invalid args `tabId` for command `cmd_x`: invalid type: integer `5`, expected a string"},
      {"negative integer", payload_json(R"({"tabId":-7})"), "invalid args `tabId` for command `cmd_x`: invalid type: integer `-7`, expected a string"},
      {"float", payload_json(R"({"tabId":1.5})"), "invalid args `tabId` for command `cmd_x`: invalid type: floating point `1.5`, expected a string"},
      {"whole float", payload_json(R"({"tabId":2.0})"), "invalid args `tabId` for command `cmd_x`: invalid type: floating point `2.0`, expected a string"},
      {"boolean", payload_json(R"({"tabId":true})"), "invalid args `tabId` for command `cmd_x`: invalid type: boolean `true`, expected a string"},
      {"null", payload_json(R"({"tabId":null})"), "invalid args `tabId` for command `cmd_x`: invalid type: null, expected a string"},
      {"array", payload_json(R"({"tabId":[]})"), "invalid args `tabId` for command `cmd_x`: invalid type: sequence, expected a string"},
      {"object", payload_json(R"({"tabId":{}})"), "invalid args `tabId` for command `cmd_x`: invalid type: map, expected a string"},
      {"bytes payload", RawBytes{1, 2, 3},
       "invalid args `tabId` for command `cmd_x`: command cmd_x expected a value for key tabId but the IPC call used a bytes payload"},
  };
  for (auto const& c : cases) {
    auto decoded = CommandArgs("cmd_x", c.payload).required<std::string>("tabId");
    // Success and failure are folded into one string; the `ok:` prefix keeps a decoded text from
    // being mistaken for an error. For `{"tabId":2.0}` the parser yields a double, so the message
    // says floating point and keeps the `.0`.
    EXPECT_EQ(decoded ? "ok:" + *decoded : decoded.error(), c.expected) << c.name;
  }
}

TEST(CommandArgs, a_refused_megabyte_argument_is_quoted_by_at_most_a_kibibyte) {
  boost::json::object args;
  // 1 << 20 is 1048576 bytes, the full size that the message must still report although it quotes
  // only the first 1024 of them.
  args["count"] = std::string(1 << 20, 'x');
  Payload payload = boost::json::value(std::move(args));
  auto decoded = CommandArgs("cmd_x", payload).required<std::uint32_t>("count");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "invalid args `count` for command `cmd_x`: invalid type: string \"" +
                                 std::string(1024, 'x') + "…\" (1048576 bytes in all), expected u32");
}

TEST(CommandArgs, optional_takes_no_value_when_absent_or_null_but_still_checks_the_shape) {
  Payload absent = payload_json(R"({})"), null = payload_json(R"({"agentDir":null})"), given = payload_json(R"({"agentDir":"/a"})"),
          wrong = payload_json(R"({"agentDir":false})");
  // The result has two layers: the outer one tells whether decoding succeeded, the inner one
  // whether a value was given. A missing key and null both succeed with an empty inner layer,
  // while `false` fails the outer one.
  EXPECT_EQ(CommandArgs("cmd_x", absent).optional<std::string>("agentDir").value(), std::nullopt);
  EXPECT_EQ(CommandArgs("cmd_x", null).optional<std::string>("agentDir").value(), std::nullopt);
  EXPECT_EQ(CommandArgs("cmd_x", given).optional<std::string>("agentDir").value(), "/a");
  EXPECT_EQ(CommandArgs("cmd_x", wrong).optional<std::string>("agentDir").error(),
            "invalid args `agentDir` for command `cmd_x`: invalid type: boolean `false`, expected a string");
  // A bytes payload has no keys, yet it counts as a failure and not as an absent argument, even
  // with no bytes in it.
  Payload bytes = RawBytes{};
  EXPECT_FALSE(CommandArgs("cmd_x", bytes).optional<std::string>("agentDir").has_value());
}

TEST(CommandArgs, integers_outside_the_type_are_invalid_values) {
  // The two wordings split on the JSON type: -1 and 70000 are integers outside 0 to 65535 and give
  // an invalid value, while the string "80" is not converted and gives an invalid type.
  Payload negative = payload_json(R"({"port":-1})"), large = payload_json(R"({"port":70000})"), fits = payload_json(R"({"port":8080})"),
          text = payload_json(R"({"port":"80"})");
  EXPECT_EQ(CommandArgs("cmd_x", negative).required<std::uint16_t>("port").error(),
            "invalid args `port` for command `cmd_x`: invalid value: integer `-1`, expected u16");
  EXPECT_EQ(CommandArgs("cmd_x", large).required<std::uint16_t>("port").error(),
            "invalid args `port` for command `cmd_x`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(CommandArgs("cmd_x", fits).required<std::uint16_t>("port").value(), 8080);
  EXPECT_EQ(CommandArgs("cmd_x", text).required<std::uint16_t>("port").error(),
            "invalid args `port` for command `cmd_x`: invalid type: string \"80\", expected u16");
  // A number is not read as a truth value either: 1 is refused for a bool.
  Payload flag = payload_json(R"({"directory":1})");
  EXPECT_EQ(CommandArgs("cmd_x", flag).required<bool>("directory").error(),
            "invalid args `directory` for command `cmd_x`: invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace quillop::framework
