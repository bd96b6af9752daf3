#include "net/commands.hpp"

#include "framework/events.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/fake_origin.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <mutex>

namespace quillop::net::network_commands_tests {
namespace {

using test_support::FakeOrigin;

FakeOrigin::Handler answering(FakeOrigin::Reply reply) {
  return [reply](FakeOrigin::Seen const&) { return reply; };
}

framework::Payload payload(std::string_view json) {
  return framework::Payload(boost::json::parse(json));
}

class NetworkCommandsTest : public ::testing::Test {
 protected:
  void manage_services() {
    harness_.app().manage(client_);
    harness_.app().manage(std::make_shared<NetworkServices>(NetworkServices{
        .clock = clock_,
        .timings = Timings{},
        .endpoints = {.proxy_probe_url = "http://probe.test/",
                      .diag_dns_host = "localhost",
                      .diag_site_url = origin_.url("/"),
                      .diag_download_url = origin_.url("/download"),
                      .model_prices_url = ""},
        .proxy = {.for_provider = [](Request&, std::string const&)
                      -> std::expected<void, std::string> { return {}; },
                  .for_general = [](Request&) -> std::expected<void, std::string> { return {}; },
                  .stored_proxy_url =
                      [] { return std::optional<std::expected<std::string, std::string>>(); }},
        .global_sidecar_url = [url = origin_.url("")]() -> std::expected<std::string, std::string> {
          return url;
        },
    }));
  }
  framework::CommandResult call(std::string_view name, std::string_view json) {
    return harness_.call(commands(), name, payload(json));
  }

  FakeOrigin origin_{answering({.body = R"({"data":[]})"})};
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>(runtime_.io_context());
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(NetworkCommandsTest, every_command_needs_the_network_services) {
  struct Case {
    std::string_view name;
    std::string_view args;
  };
  Case const cases[] = {
      {"cmd_probe_provider_network", R"({"url":"http://127.0.0.1:1/","providerId":"p"})"},
      {"cmd_probe_proxy", R"({"protocol":"http","host":"127.0.0.1","port":1})"},
      {"cmd_fetch_provider_models",
       R"({"url":"http://127.0.0.1:1/","providerId":"p","authHeaderName":"A","authHeaderValue":"v"})"},
      {"cmd_run_network_diagnostics", "{}"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(test_support::error_text(call(c.name, c.args)), "network services are not available")
        << c.name;
}

TEST_F(NetworkCommandsTest, arguments_are_decoded_before_anything_runs) {
  manage_services();
  EXPECT_NE(test_support::error_text(
                call("cmd_probe_proxy", R"({"protocol":"http","host":"h","port":70000})"))
                .find("port"),
            std::string::npos);
  EXPECT_NE(test_support::error_text(call("cmd_fetch_provider_models",
                                          R"({"url":"u","providerId":"p","authHeaderName":"A"})"))
                .find("authHeaderValue"),
            std::string::npos);
  EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(NetworkCommandsTest, answers_probe_results_model_lists_and_diagnosis_rows_as_json) {
  manage_services();
  std::mutex mutex;
  std::vector<std::string> rows_emitted;
  harness_.app().events().add_sink([&](framework::EmittedEvent const& event) {
    std::lock_guard lock(mutex);
    if (event.name == "network-diag-item")
      rows_emitted.push_back(std::string(event.payload.at("id").as_string()));
  });

  auto proxy = call("cmd_probe_proxy", R"({"protocol":"ftp","host":"127.0.0.1","port":21})");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(
      boost::json::serialize(*proxy),
      R"({"ok":false,"stage":"local_proxy","kind":"invalid_proxy","message":"代理协议无效，请选择 HTTP、HTTPS 或 SOCKS5","detail":null,"httpStatus":null,"url":"ftp://127.0.0.1:21"})");

  auto models = call(
      "cmd_fetch_provider_models",
      fmt::format(
          R"({{"url":"{}","providerId":"p","authHeaderName":"X-Key","authHeaderValue":"k","extraHeaders":{{"X-B":"2","X-A":"1"}}}})",
          origin_.url("/v1/models")));
  ASSERT_TRUE(models.has_value()) << test_support::error_text(models);
  EXPECT_EQ(boost::json::serialize(*models), R"({"data":[]})");
  ASSERT_EQ(origin_.requests().size(), 1u);
  EXPECT_EQ(origin_.requests()[0].header("X-Key"), "k");
  EXPECT_EQ(origin_.requests()[0].header("X-A"), "1");

  auto rows = call("cmd_run_network_diagnostics", "{}");
  ASSERT_TRUE(rows.has_value()) << test_support::error_text(rows);
  ASSERT_TRUE(rows->is_array());
  std::vector<std::string> ids;
  for (auto const& row : rows->as_array()) ids.push_back(std::string(row.at("id").as_string()));
  EXPECT_EQ(ids, (std::vector<std::string>{"dns", "https", "cdn", "proxy", "sidecar"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(rows_emitted.size(), 5u);
}

}  // namespace
}  // namespace quillop::net::network_commands_tests
