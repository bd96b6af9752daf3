#include "net/http_relay.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace quillop::net::relay {
namespace {

TEST(RelayTargets, LoopbackIsLocalhostThe127RangeAndOnlyTheExactIpv6Loopback) {
  for (auto const* url :
       {"http://localhost:1/x", "http://LocalHost/x", "http://127.5.6.7/x", "http://[::1]:8080/x"})
    EXPECT_TRUE(request_target_is_loopback(url)) << url;
  for (auto const* url : {"http://0.0.0.0/x", "http://[::ffff:127.0.0.1]/x",
                          "http://localhost.example/x", "nonsense", "http:///x"})
    EXPECT_FALSE(request_target_is_loopback(url)) << url;
}

TEST(RelayBodies, BinaryTypesAndAnnouncedLengths) {
  for (auto const* type : {"Image/PNG", "application/pdf; charset=binary", "audio/x", "video/mp4",
                           "application/octet-stream"})
    EXPECT_TRUE(is_binary_content_type(type)) << type;
  for (auto const* type : {"text/plain", "application/json", "", "image"})
    EXPECT_FALSE(is_binary_content_type(type)) << type;

  EXPECT_EQ(parse_content_length("+10"), 10u);
  EXPECT_EQ(parse_content_length("8388609"), 8388609u);
  for (auto const* text : {"ten", "", "+", "-1", "99999999999999999999999", "1 "})
    EXPECT_EQ(parse_content_length(text), std::nullopt) << text;
}

TEST(RelayCalls, QuietPathsAndTheLongerInstallTimeout) {
  Timings const timings;
  EXPECT_TRUE(is_quiet("http://127.0.0.1:1/sessions?limit=5"));
  EXPECT_FALSE(is_quiet("http://127.0.0.1:1/x?next=/sessions"));
  EXPECT_EQ(relay_timeout("http://h/api/skill/install-from-url?x=1", timings),
            std::chrono::seconds(360));
  EXPECT_EQ(relay_timeout("http://h/api/skill/install-from-url/", timings),
            std::chrono::seconds(120));
}

TEST(RelayLogs, OutsideUrlsLoseTheirUserinfoAndQuery) {
  EXPECT_EQ(loggable_url("https://user:secret@api.example.com/v1/models?key=abc#f"),
            "https://api.example.com/v1/models");
  EXPECT_EQ(loggable_url("http://127.0.0.1:3000/x?y=1"), "http://127.0.0.1:3000/x?y=1");
}

TEST(RelayHeaders, LowerCaseNamesVisibleValuesAndTheLastOfARepeatedName) {
  auto map = response_header_map({{"Content-Type", "text/plain"},
                                  {"Set-Cookie", "a=1"},
                                  {"set-cookie", "b=2"},
                                  {"X-Bad", "caf\xc3\xa9"},
                                  {"X-Tab", "a\tb"}});
  EXPECT_EQ(map, (std::vector<std::pair<std::string, std::string>>{
                     {"content-type", "text/plain"}, {"set-cookie", "b=2"}, {"x-tab", "a\tb"}}));
  EXPECT_FALSE(is_valid_header("X-A", "1\r\nInjected: yes"));
  EXPECT_FALSE(is_valid_header("Bad Name", "1"));
  EXPECT_TRUE(is_valid_header("X-A", "1"));
}

TEST(RelayArguments, AnObjectOrAnArrayOfFour) {
  auto object = read_http_request(boost::json::parse(
      R"({"url":"http://127.0.0.1:1/x","method":"post","body":"{}","headers":{"A":"1"},"extra":3})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->method, "post");
  EXPECT_EQ(object->body, "{}");
  EXPECT_EQ(object->headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  auto array = read_http_request(boost::json::parse(R"(["http://h/","GET",null,{}])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->body, std::nullopt);
  for (auto const* bad :
       {R"({"method":"GET"})", R"(["http://h/","GET",null])", R"({"url":1,"method":"GET"})",
        R"({"url":"u","method":"GET","headers":{"a":1}})", "3"})
    EXPECT_FALSE(read_http_request(boost::json::parse(bad))) << bad;
}

TEST(RelayAnswers, KeysInOrderAndRefKeysOnlyForSpilledBodies) {
  HttpResponse inline_answer{200, "ok", {{"content-type", "text/plain"}}, false, std::nullopt};
  EXPECT_EQ(
      boost::json::serialize(to_json(inline_answer)),
      R"({"status":200,"body":"ok","headers":{"content-type":"text/plain"},"is_base64":false})");
  HttpResponse spilled{
      200, "", {}, false, proxy_spill::SpilledBody{"http://127.0.0.1:1/refs/ab", "text/plain", 7}};
  EXPECT_EQ(
      boost::json::serialize(to_json(spilled)),
      R"({"status":200,"body":"","headers":{},"is_base64":false,"ref_url":"http://127.0.0.1:1/refs/ab",)"
      R"("ref_mimetype":"text/plain","ref_size_bytes":7})");
}

class RelayRefusals : public ::testing::Test {
 protected:
  std::expected<HttpResponse, std::string> relay(HttpRequest request) {
    RelayContext context;
    context.client = &client;
    context.spill =
        std::make_shared<proxy_spill::ProxySpillManager>(scratch / "refs", runtime, clock);
    return runtime.block_on(proxy_http_request(context, std::move(request)));
  }
  test_support::ScratchDir scratch;
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  HttpClient client{runtime.io_context()};
  test_support::LogCapture logs;
};

TEST_F(RelayRefusals, RelativeUrlsAndUnknownMethodsNeverLeave) {
  std::string const long_path = "/api/" + std::string(300, 'x');
  for (auto const& url :
       {std::string("HTTP://127.0.0.1:3000/x"), std::string("/api/x"), long_path}) {
    auto refused = relay({url, "GET", std::nullopt, {}});
    ASSERT_FALSE(refused);
    auto const shown = url.substr(0, 200);
    EXPECT_EQ(refused.error(),
              "[proxy] Blocked relative URL: '" + shown +
                  "'. Expected absolute URL (http://...). This usually means the sidecar port was "
                  "not resolved before making this request.");
    EXPECT_EQ(logs.level_of("[proxy] Blocked relative URL: '" + shown), log::LogLevel::warn);
  }
  for (auto const* method : {"HEAD", "OPTIONS", "trace"}) {
    auto refused = relay({"http://127.0.0.1:1/x", method, std::nullopt, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("[proxy] Unsupported method: ") + method);
  }
}

TEST_F(RelayRefusals, AHeaderThatCouldSplitTheRequestIsRefusedBeforeSending) {
  auto refused = relay({"http://127.0.0.1:1/x", "GET", std::nullopt, {{"X-A", "1\r\nHost: evil"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid HTTP header `X-A`");
}

TEST_F(RelayRefusals, ARefusedLoopbackConnectionIsAWarning) {
  // Port 1 on 127.0.0.1 has no listener on a test machine.
  auto refused = relay({"http://127.0.0.1:1/x", "patch", std::nullopt, {}});
  ASSERT_FALSE(refused);
  auto const lines = logs.starting_with("[proxy] Request failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(Connection error - cannot establish connection)"), std::string::npos)
      << lines[0];
  EXPECT_EQ(logs.level_of("[proxy] Request failed: "), log::LogLevel::warn);
}

}  // namespace
}  // namespace quillop::net::relay
