#include "net/network_diagnostics.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace quillop::net::diagnostics_tests {
namespace {

using namespace std::chrono_literals;
using test_support::answering;
using test_support::dead_port;
using test_support::FakeOrigin;
using test_support::FullListener;

// The rows as they were handed over, in that order.
class Received {
 public:
  void add(NetworkDiagnosticItem const& item) {
    std::lock_guard lock(mutex_);
    ids_.push_back(item.id);
    changed_.notify_all();
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return ids_.size() >= count; });
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
};

class NetworkDiagnosticsTest : public ::testing::Test {
 protected:
  NetworkDiagnosticsTest() {
    timings_.probe_request_timeout = 2s;
    timings_.diag_sidecar_timeout = 2s;
  }

  DiagnosticsContext context() {
    ProbeContext probe{.client = client_,
                       .clock = clock_,
                       .timings = timings_,
                       .endpoints = endpoints_,
                       .proxy = rules_};
    return DiagnosticsContext{
        .probe = probe,
        .global_sidecar_url = sidecar_url_,
        .on_item = [this](NetworkDiagnosticItem const& item) { received_.add(item); }};
  }
  std::vector<NetworkDiagnosticItem> run() {
    return runtime_.block_on(run_network_diagnostics(context()));
  }
  void store_proxy(std::optional<std::expected<std::string, std::string>> stored) {
    rules_.stored_proxy_url = [stored] { return stored; };
  }

  FakeOrigin site_{answering({.body = "<html>"})};
  FakeOrigin downloads_{answering({.status = 404})};
  FakeOrigin sidecar_{answering({.body = "ok"})};
  Timings timings_;
  Endpoints endpoints_{.proxy_probe_url = "http://probe.test/generate_204",
                       .diag_dns_host = "localhost",
                       .diag_site_url = site_.url("/"),
                       .diag_download_url = downloads_.url("/"),
                       .model_prices_url = ""};
  ProxyRules rules_{
      .for_provider = [](Request&, std::string const&) -> std::expected<void, std::string> {
        return {};
      },
      .for_general = [](Request&) -> std::expected<void, std::string> { return {}; },
      .stored_proxy_url = [] { return std::optional<std::expected<std::string, std::string>>(); },
  };
  std::function<std::expected<std::string, std::string>()> sidecar_url_ =
      [url = sidecar_.url("")]() -> std::expected<std::string, std::string> { return url; };
  Received received_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  HttpClient client_{runtime_.io_context()};
};

TEST(NetworkDiagnosticItemJson, writes_all_seven_keys_in_order_with_nulls) {
  auto const item = network_diag_item("proxy", "skipped", std::nullopt, "proxy_disabled",
                                      "未启用代理", std::nullopt, std::nullopt);
  EXPECT_EQ(
      boost::json::serialize(to_json(item)),
      R"({"id":"proxy","status":"skipped","latencyMs":null,"kind":"proxy_disabled","message":"未启用代理","detail":null,"url":null})");
}

TEST(DnsRow, every_lookup_outcome_has_its_row) {
  using Kind = LookupOutcome::Kind;
  struct Case {
    LookupOutcome outcome;
    NetworkDiagnosticItem row;
  };
  std::vector<Case> const cases = {
      {{Kind::timed_out, {}, {}},
       network_diag_item("dns", "error", 7, "timeout", "DNS 解析超时", std::nullopt, std::nullopt)},
      {{Kind::failed, {}, "Host not found"},
       network_diag_item("dns", "error", 7, "dns_error", "DNS 解析失败", "Host not found",
                         std::nullopt)},
      {{Kind::resolved, {}, {}},
       network_diag_item("dns", "error", 7, "dns_error", "DNS 未返回解析结果", std::nullopt,
                         std::nullopt)},
      {{Kind::resolved, {"2001:db8::1", "192.0.2.1"}, {}},
       network_diag_item("dns", "ok", 7, "dns_resolved", "DNS 解析正常", "2001:db8::1",
                         std::nullopt)},
  };
  for (auto const& c : cases) EXPECT_EQ(dns_row(c.outcome, 7), c.row) << c.row.message;
}

TEST_F(NetworkDiagnosticsTest, five_rows_in_fixed_order_each_logged_and_handed_over) {
  test_support::LogCapture log;
  auto rows = run();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].id, "dns");
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(rows[0].kind, "dns_resolved");
  ASSERT_TRUE(rows[0].detail.has_value());
  EXPECT_TRUE(*rows[0].detail == "127.0.0.1" || *rows[0].detail == "::1") << *rows[0].detail;
  EXPECT_EQ(rows[1], network_diag_item("https", "ok", 0, "http_reachable", "连接正常", std::nullopt,
                                       site_.url("/")));
  EXPECT_EQ(rows[2], network_diag_item("cdn", "ok", 0, "http_reachable", "连接正常", std::nullopt,
                                       downloads_.url("/")));
  EXPECT_EQ(rows[3], network_diag_item("proxy", "skipped", std::nullopt, "proxy_disabled",
                                       "未启用代理", std::nullopt, std::nullopt));
  EXPECT_EQ(rows[4], network_diag_item("sidecar", "ok", 0, "http_reachable", "本地服务运行正常",
                                       std::nullopt, sidecar_.url("/health")));
  auto handed = received_.ids();
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"cdn", "dns", "https", "proxy", "sidecar"}));
  EXPECT_TRUE(log.contains("[network-diag] diagnostics started"));
  EXPECT_TRUE(log.contains("[network-diag] proxy => skipped (proxy_disabled)"));
  EXPECT_TRUE(log.contains("[network-diag] diagnostics finished"));
  ASSERT_EQ(site_.requests().size(), 1u);
  EXPECT_EQ(site_.requests()[0].header("User-Agent"), "Quillop-Network-Probe/1.0");
}

TEST_F(NetworkDiagnosticsTest, failing_checks_become_their_error_rows) {
  endpoints_.diag_download_url = fmt::format("http://127.0.0.1:{}/", dead_port());
  FakeOrigin failing_sidecar(answering({.status = 503}));
  sidecar_url_ = [url = failing_sidecar.url("")]() -> std::expected<std::string, std::string> {
    return url;
  };
  store_proxy(std::unexpected(std::string("proxy port must not be 0")));
  auto rows = run();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].status, "error");
  EXPECT_EQ(rows[2].kind, "connect_error");
  EXPECT_EQ(rows[2].message, "无法连接到目标服务，请检查网络或配置代理");
  EXPECT_TRUE(rows[2].detail.has_value());
  EXPECT_EQ(rows[3], network_diag_item("proxy", "error", std::nullopt, "invalid_proxy",
                                       "代理配置无效，请检查协议、地址和端口",
                                       "proxy port must not be 0", std::nullopt));
  EXPECT_EQ(rows[4], network_diag_item("sidecar", "error", 0, "http_error", "本地服务响应异常",
                                       "HTTP 503", failing_sidecar.url("/health")));
}

TEST_F(NetworkDiagnosticsTest,
       a_general_rule_that_fails_stops_the_https_checks_before_any_request) {
  rules_.for_general = [](Request&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("bad scope"));
  };
  sidecar_url_ = []() -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("No running sidecar"));
  };
  auto rows = run();
  EXPECT_EQ(rows[1],
            network_diag_item("https", "error", std::nullopt, "proxy_config_error",
                              "网络代理配置无效，请检查代理设置", "bad scope", site_.url("/")));
  EXPECT_EQ(rows[2].kind, "proxy_config_error");
  EXPECT_EQ(rows[4],
            network_diag_item("sidecar", "error", std::nullopt, "sidecar_not_running",
                              "本地服务未启动，请重启应用后重试", std::nullopt, std::nullopt));
  EXPECT_TRUE(site_.requests().empty());
  EXPECT_TRUE(downloads_.requests().empty());
}

TEST_F(NetworkDiagnosticsTest, a_stored_proxy_is_probed_whatever_it_covers) {
  FakeOrigin working(answering({.status = 204}));
  std::uint16_t const dead = dead_port();
  struct Case {
    std::string proxy_url;
    std::string status;
    std::string kind;
  };
  std::vector<Case> const cases = {
      {fmt::format("http://127.0.0.1:{}", working.port()), "ok", "http_reachable"},
      {fmt::format("socks5://127.0.0.1:{}", dead), "error", "proxy_unreachable"},
  };
  for (auto const& c : cases) {
    store_proxy(c.proxy_url);
    auto rows = run();
    EXPECT_EQ(rows[3].status, c.status) << c.proxy_url;
    EXPECT_EQ(rows[3].kind, c.kind) << c.proxy_url;
    EXPECT_EQ(rows[3].url, c.proxy_url);
    EXPECT_EQ(rows[3].latency_ms, 0u);
  }
  EXPECT_EQ(run()[3].message,
            "当前代理地址或端口没有检测到可用代理，请确认端口号与本地代理软件一致");
}

TEST_F(NetworkDiagnosticsTest,
       rows_are_handed_over_as_their_checks_end_while_the_answer_keeps_its_order) {
  FullListener stalled;
  store_proxy(fmt::format("http://127.0.0.1:{}", stalled.port()));
  auto diagnosis = runtime_.spawn(run_network_diagnostics(context()));
  ASSERT_TRUE(received_.wait_for_count(4));
  for (int i = 0; i < 2000 && clock_.sleeper_count() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(diagnosis.is_finished());
  clock_.advance(1500ms);
  auto rows = runtime_.block_on(diagnosis.join());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(received_.ids().back(), "proxy");
  std::vector<std::string> ids;
  for (auto const& row : *rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"dns", "https", "cdn", "proxy", "sidecar"}));
  EXPECT_EQ((*rows)[3].kind, "timeout");
  EXPECT_EQ((*rows)[3].latency_ms, 1500u);
}

}  // namespace
}  // namespace quillop::net::diagnostics_tests
