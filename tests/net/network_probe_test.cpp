#include "net/network_probe.hpp"

#include "identity/data_folder.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <sys/socket.h>
#include <unistd.h>
#include <fstream>

namespace quillop::net::probe_tests {
namespace {

using namespace std::chrono_literals;
using test_support::answering;
using test_support::dead_port;
using test_support::FakeOrigin;
using test_support::FullListener;

class NetworkProbeTest : public ::testing::Test {
 protected:
  NetworkProbeTest() {
    timings_.probe_request_timeout = 2s;
    timings_.model_list_timeout = 2s;
  }

  ProbeContext context() {
    return ProbeContext{.client = client_,
                        .clock = clock_,
                        .timings = timings_,
                        .endpoints = endpoints_,
                        .proxy = rules_};
  }
  NetworkProbeResult probe_provider(std::string url, std::string provider = "p1") {
    return runtime_.block_on(
        probe_provider_network(context(), std::move(url), std::move(provider)));
  }
  NetworkProbeResult probe_proxy(std::string protocol, std::string host, std::uint16_t port) {
    return runtime_.block_on(
        run_proxy_probe(context(), std::move(protocol), std::move(host), port));
  }
  std::expected<boost::json::value, std::string> fetch(ModelListRequest request) {
    return runtime_.block_on(fetch_provider_models(context(), std::move(request)));
  }

  Timings timings_;
  Endpoints endpoints_{.proxy_probe_url = "http://probe.test/generate_204"};
  // Outside requests are refused by the rules, so a test sees at once if one asks them.
  ProxyRules rules_{
      .for_provider = [](Request&, std::string const& id) -> std::expected<void, std::string> {
        return std::unexpected("no rule for " + id);
      },
      .for_general = [](Request&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("none"));
      },
      .stored_proxy_url = [] { return std::optional<std::expected<std::string, std::string>>(); },
  };
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  HttpClient client_{runtime_.io_context()};
};

TEST(NetworkProbeResultJson, writes_all_seven_keys_in_order_with_nulls) {
  auto const result =
      network_probe_result(false, "local_proxy", "timeout", "m", std::nullopt, std::nullopt, "u");
  EXPECT_EQ(
      boost::json::serialize(to_json(result)),
      R"({"ok":false,"stage":"local_proxy","kind":"timeout","message":"m","detail":null,"httpStatus":null,"url":"u"})");
}

TEST(ClassifyClientError, the_first_matching_rule_wins) {
  struct Case {
    FailureStage stage;
    std::string_view message;
    std::string_view kind;
  };
  Case const cases[] = {
      {FailureStage::exchange, "Operation timed out after 8000 milliseconds", "timeout"},
      {FailureStage::connect, "Could not resolve host: dns.proxy.test", "dns_error"},
      {FailureStage::connect, "SSL certificate problem: self-signed certificate", "tls_error"},
      {FailureStage::connect, "Could not connect to proxy: socks handshake", "proxy_error"},
      {FailureStage::connect, "CONNECT tunnel failed, response 502", "connect_error"},
      {FailureStage::connect, "Failed to connect to 127.0.0.1 port 9: Connection refused",
       "connect_error"},
      {FailureStage::connect, "URL rejected: Malformed input to a URL function", "invalid_url"},
      {FailureStage::exchange, "Recv failure: Connection reset by peer", "network_error"},
      {FailureStage::body, "the receiver stopped reading", "network_error"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(
        classify_client_error({.stage = c.stage, .message = std::string(c.message), .status = 0}),
        c.kind)
        << c.message;
}

TEST(LoopbackUrl, only_the_host_decides) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  Case const cases[] = {
      {"http://127.0.0.1:9/v1", true}, {"https://127.1.2.3/", true},
      {"http://[::1]:8080/", true},    {"http://LOCALHOST/", true},
      {"http://api.localhost/", true}, {"ftp://localhost.localdomain/", true},
      {"http://10.0.0.1/", false},     {"http://localhost.example.com/", false},
      {"http://128.0.0.1/", false},    {"not a url", false},
      {"http://[::2]/", false},
  };
  for (auto const& c : cases) EXPECT_EQ(is_loopback_http_url(c.url), c.loopback) << c.url;
}

TEST(LoggableUrl, leaves_out_user_information_query_and_fragment) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  Case const cases[] = {
      {"https://user:pw@api.test/v1/models?key=secret", "https://api.test/v1/models"},
      {"http://127.0.0.1:4000/x", "http://127.0.0.1:4000/x"},
      {"bad url ?key=secret", "bad url "},
      {"https://app.test/cb?code=c0de#access_token=t0k", "https://app.test/cb"},
      {"https://app.test/cb#access_token=t0k", "https://app.test/cb"},
      {"mailto:someone@example.test?subject=hi", "mailto:someone@example.test"},
      // Not a URL reference (a blank, a backslash): the same parts go by their delimiters.
      {"https://u:pw9@app.test/a b?code=1", "https://app.test/a b"},
      {"https://u:pw9@app.test\\in?code=1#t", "https://app.test\\in"},
      {"https://app.test/a@b c?code=1", "https://app.test/a@b c"},
  };
  for (auto const& c : cases) EXPECT_EQ(loggable_url(c.url), c.shown) << c.url;
}

TEST_F(NetworkProbeTest, a_provider_url_that_cannot_be_probed_is_answered_without_a_request) {
  struct Case {
    std::string url;
    std::string kind;
    std::string message;
    bool has_detail;
  };
  std::vector<Case> const cases = {
      {"not a url at all", "invalid_url", "供应商 Base URL 无效", true},
      {"ftp://files.test/", "invalid_url", "供应商 Base URL 必须使用 http 或 https", false},
      {"https://provider.test/v1", "proxy_config_error", "网络代理配置无效，请检查代理设置", true},
  };
  for (auto const& c : cases) {
    auto result = probe_provider(c.url);
    EXPECT_FALSE(result.ok) << c.url;
    EXPECT_EQ(result.stage, "provider_http");
    EXPECT_EQ(result.kind, c.kind) << c.url;
    EXPECT_EQ(result.message, c.message) << c.url;
    EXPECT_EQ(result.detail.has_value(), c.has_detail) << c.url;
    EXPECT_EQ(result.http_status, std::nullopt);
  }
  EXPECT_EQ(probe_provider("not a url at all").url, "not a url at all");
  EXPECT_EQ(probe_provider("https://provider.test/v1").detail, "no rule for p1");
}

TEST_F(NetworkProbeTest,
       any_answer_of_a_loopback_provider_is_reachable_and_never_asks_the_proxy_rules) {
  for (unsigned status : {200u, 401u, 500u}) {
    FakeOrigin origin(answering({.status = status, .body = "x"}));
    test_support::LogCapture log;
    auto result = probe_provider(fmt::format("HTTP://LOCALHOST:{}", origin.port()));
    EXPECT_TRUE(result.ok) << status << " " << result.detail.value_or("");
    EXPECT_EQ(result.kind, "http_reachable");
    EXPECT_EQ(result.message, "网络连接正常");
    EXPECT_EQ(result.http_status, status);
    EXPECT_EQ(result.url, fmt::format("http://localhost:{}/", origin.port()));
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].header("User-Agent"), "Quillop-Network-Probe/1.0");
    EXPECT_TRUE(log.contains(fmt::format(
        "[network-probe] Probing provider URL http://localhost:{}/ provider=p1", origin.port())));
  }
}

TEST_F(NetworkProbeTest, a_provider_that_never_answers_is_a_timeout) {
  FakeOrigin origin(answering({.silent = true}));
  timings_.probe_request_timeout = 300ms;
  auto result = probe_provider(origin.url("/v1"));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.kind, "timeout") << result.detail.value_or("");
  EXPECT_EQ(result.message, "当前网络无法连接供应商，请检查网络或配置代理");
  EXPECT_TRUE(result.detail.has_value());
}

TEST_F(NetworkProbeTest, a_typed_in_proxy_is_checked_before_anything_is_sent) {
  struct Case {
    std::string protocol;
    std::string host;
    std::uint16_t port;
    std::string message;
    std::string url;
  };
  std::vector<Case> const cases = {
      {"ftp", "127.0.0.1", 21, "代理协议无效，请选择 HTTP、HTTPS 或 SOCKS5", "ftp://127.0.0.1:21"},
      {" http ", "  ", 8080, "代理地址或端口无效", "http://:8080"},
      {"socks5", "127.0.0.1", 0, "代理地址或端口无效", "socks5://127.0.0.1:0"},
  };
  for (auto const& c : cases) {
    auto result = probe_proxy(c.protocol, c.host, c.port);
    EXPECT_EQ(result, network_probe_result(false, "local_proxy", "invalid_proxy", c.message,
                                           std::nullopt, std::nullopt, c.url))
        << c.protocol;
  }
}

TEST_F(NetworkProbeTest, a_proxy_port_nobody_listens_on_is_unreachable_at_once) {
  std::uint16_t const port = dead_port();
  auto result = probe_proxy(" SOCKS5 ", " 127.0.0.1 ", port);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.stage, "local_proxy");
  EXPECT_EQ(result.kind, "proxy_unreachable");
  EXPECT_EQ(result.url, fmt::format("socks5://127.0.0.1:{}", port));
  EXPECT_TRUE(result.detail.has_value());
  EXPECT_EQ(clock_.now(), 0ms);
}

TEST_F(NetworkProbeTest, a_proxy_that_takes_no_connection_times_out_at_the_bound) {
  FullListener full;
  auto probe = runtime_.spawn(run_proxy_probe(context(), "http", "127.0.0.1", full.port()));
  for (int i = 0; i < 2000 && clock_.sleeper_count() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock_.sleeper_count(), 1u);
  clock_.advance(1499ms);
  EXPECT_FALSE(probe.is_finished());
  clock_.advance(1ms);
  auto joined = runtime_.block_on(probe.join());
  ASSERT_TRUE(joined.has_value());
  auto const& result = *joined;
  EXPECT_EQ(result.kind, "timeout");
  EXPECT_EQ(result.message, "当前代理地址或端口连接超时，请确认端口号与本地代理软件一致");
  EXPECT_EQ(result.detail, std::nullopt);
}

TEST_F(NetworkProbeTest, a_working_proxy_reaches_the_probe_endpoint_through_itself) {
  FakeOrigin proxy(answering({.status = 204}));
  auto result = probe_proxy("http", "127.0.0.1", proxy.port());
  EXPECT_EQ(result, network_probe_result(true, "external_http", "http_reachable",
                                         "代理可用，已能访问全球互联网", std::nullopt, 204,
                                         "http://probe.test/generate_204"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://probe.test/generate_204");
}

TEST_F(NetworkProbeTest, a_proxy_that_cannot_reach_the_outside_says_so_with_a_classified_kind) {
  FakeOrigin proxy(answering({.status = 502}));
  endpoints_.proxy_probe_url = "https://probe.test/generate_204";
  auto result = probe_proxy("http", "127.0.0.1", proxy.port());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.stage, "external_http");
  EXPECT_EQ(result.message, "已检测到本地代理，但无法访问全球互联网，请检查代理软件节点或规则");
  EXPECT_NE(result.kind, "http_reachable");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

TEST_F(NetworkProbeTest, a_model_list_is_answered_as_the_json_it_came_in) {
  FakeOrigin origin(answering({.body = R"([{"id":"m1"},{"id":"m2"}])"}));
  test_support::LogCapture log;
  auto models = fetch({.url = origin.url("/v1/models?key=secret"),
                       .provider_id = "p1",
                       .auth_header_name = "Authorization",
                       .auth_header_value = "Bearer sk-1",
                       .extra_headers = {{"X-Extra", "1"}, {"X-Extra", "2"}}});
  ASSERT_TRUE(models.has_value()) << models.error();
  EXPECT_EQ(boost::json::serialize(*models), R"([{"id":"m1"},{"id":"m2"}])");
  ASSERT_EQ(origin.requests().size(), 1u);
  auto const seen = origin.requests()[0];
  EXPECT_EQ(seen.target, "/v1/models?key=secret");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-1");
  std::vector<std::string> extras;
  for (auto const& [name, value] : seen.headers)
    if (name == "X-Extra") extras.push_back(value);
  EXPECT_EQ(extras, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(seen.has_header("User-Agent"));
  EXPECT_TRUE(log.contains(
      fmt::format("[model-discovery] Success from http://127.0.0.1:{}/v1/models", origin.port())));
  for (auto const& [level, line] : log.lines())
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(NetworkProbeTest, a_failed_model_list_answers_its_fixed_text) {
  std::string long_body;
  for (int i = 0; i < 5000; ++i) long_body += "界";
  struct Case {
    std::string name;
    FakeOrigin::Reply reply;
    std::string header_name;
    std::string expected;  // whole text, or a prefix when it ends in "…"
  };
  std::vector<Case> const cases = {
      {"refusal",
       {.status = 403, .body = long_body},
       "Authorization",
       "HTTP 403: " + long_body.substr(0, 2048 * std::string("界").size())},
      {"html", {.body = "<html>"}, "Authorization", "Invalid JSON response: …"},
      {"empty header name", {.body = "[]"}, "", "Network error: …"},
      {"header line break", {.body = "[]"}, "X-A\r\nX-B", "Network error: …"},
  };
  for (auto const& c : cases) {
    FakeOrigin origin(answering(c.reply));
    auto models = fetch({.url = origin.url("/v1/models"),
                         .provider_id = "p1",
                         .auth_header_name = c.header_name,
                         .auth_header_value = "v",
                         .extra_headers = {}});
    ASSERT_FALSE(models.has_value()) << c.name;
    if (c.expected.ends_with("…"))
      EXPECT_TRUE(models.error().starts_with(
          c.expected.substr(0, c.expected.size() - std::string("…").size())))
          << c.name << ": " << models.error();
    else
      EXPECT_EQ(models.error(), c.expected) << c.name;
    if (c.name.starts_with("header") || c.name.starts_with("empty")) {
      EXPECT_TRUE(origin.requests().empty()) << c.name;
    }
  }
  auto bad = fetch({.url = "::not a url",
                    .provider_id = "p",
                    .auth_header_name = "A",
                    .auth_header_value = "v",
                    .extra_headers = {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Invalid model list URL: ")) << bad.error();
  auto unrouted = fetch({.url = "https://provider.test/v1/models",
                         .provider_id = "p9",
                         .auth_header_name = "A",
                         .auth_header_value = "v",
                         .extra_headers = {}});
  EXPECT_EQ(unrouted, std::unexpected(std::string("no rule for p9")));
}

}  // namespace
}  // namespace quillop::net::probe_tests

namespace quillop::net::probe_tests {
namespace {

std::filesystem::path stored_config_path() {
  return *identity::quillop_data_dir() / "config.json";
}

// Starts and ends with no config.json in the program's temporary home.
class StoredSettingsRulesTest : public ::testing::Test {
 protected:
  StoredSettingsRulesTest() { std::filesystem::remove(stored_config_path()); }
  ~StoredSettingsRulesTest() override { std::filesystem::remove(stored_config_path()); }
  static void write_settings(std::string const& settings) {
    std::filesystem::create_directories(stored_config_path().parent_path());
    std::ofstream(stored_config_path(), std::ios::binary | std::ios::trunc)
        << R"({"proxySettings":)" << settings << "}";
  }
};

TEST_F(StoredSettingsRulesTest, the_stored_proxy_routes_requests_only_when_it_is_switched_on) {
  struct Case {
    std::optional<std::string> settings;
    std::optional<std::expected<std::string, std::string>> stored;
    ProxyMode general_mode;
  };
  std::vector<Case> const cases = {
      {std::nullopt, std::nullopt, ProxyMode::environment},
      {R"({"enabled":false,"protocol":"http","host":"127.0.0.1","port":7890})", std::nullopt,
       ProxyMode::environment},
      {R"({"enabled":true,"protocol":"socks5","host":"127.0.0.1","port":7891})",
       "socks5://127.0.0.1:7891", ProxyMode::explicit_url},
  };
  auto const rules = stored_settings_proxy_rules();
  for (auto const& c : cases) {
    if (c.settings) write_settings(*c.settings);
    auto stored = rules.stored_proxy_url();
    EXPECT_EQ(stored, c.stored) << c.settings.value_or("no file");
    Request general;
    ASSERT_TRUE(rules.for_general(general).has_value());
    EXPECT_EQ(general.proxy, c.general_mode) << c.settings.value_or("no file");
    Request provider;
    ASSERT_TRUE(rules.for_provider(provider, "p1").has_value());
    EXPECT_EQ(provider.proxy, c.general_mode);
    if (c.general_mode == ProxyMode::explicit_url) {
      EXPECT_EQ(provider.proxy_url, "socks5://127.0.0.1:7891");
    }
  }
  write_settings(R"({"enabled":true,"protocol":"http","host":"127.0.0.1","port":0})");
  auto stored = rules.stored_proxy_url();
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->has_value());
}

TEST_F(NetworkProbeTest, an_outside_provider_goes_through_the_proxy_its_rule_gives) {
  FakeOrigin proxy(answering({.status = 401}));
  rules_.for_provider = [url = proxy.url("")](
                            Request& request,
                            std::string const& id) -> std::expected<void, std::string> {
    if (id != "p1") return std::unexpected(std::string("unexpected provider"));
    request.proxy = ProxyMode::explicit_url;
    request.proxy_url = url;
    return {};
  };
  auto result = probe_provider("http://provider.test/v1");
  EXPECT_EQ(result, network_probe_result(true, "provider_http", "http_reachable", "网络连接正常",
                                         std::nullopt, 401, "http://provider.test/v1"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://provider.test/v1");
}

}  // namespace
}  // namespace quillop::net::probe_tests
