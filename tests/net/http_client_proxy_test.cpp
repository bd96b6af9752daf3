// The client through proxies: absolute-form requests, CONNECT tunnels and SOCKS5, the
// exemption list, and the clients the user's settings build.
#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "net/local_http.hpp"
#include "net/proxy_config.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_proxy.hpp"
#include "support/scoped_variable.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quillop::net {
namespace {

using namespace std::chrono_literals;
using test_support::CannedServer;
using test_support::FakeProxy;
using test_support::ScopedVariable;

// The length of 6 is that of "origin", and Connection: close tells the client not to keep the
// connection for a later request.
std::string const canned_answer =
    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin";

class HttpClientProxyTest : public ::testing::Test {
 protected:
  // A proxy set in the environment of whoever runs the tests must not decide a route here, so
  // every name in proxy_variables gets a guard without a value, held until the fixture goes.
  HttpClientProxyTest() {
    for (auto name : proxy_config::proxy_variables)
      cleared_.push_back(std::make_unique<ScopedVariable>(std::string(name).c_str(), std::nullopt));
  }
  // The settings file lies outside the fixture's own state, so it would still be there for the
  // next test. Removing a file that does not exist is no error, which covers the tests that write
  // none.
  ~HttpClientProxyTest() override {
    std::filesystem::remove(*identity::quillop_data_dir() / "config.json");
  }

  // Blocks the test's thread until the exchange is over, so the proxy's and the origin's records
  // can be read right after it.
  std::expected<Response, Failure> send(Request request) {
    return runtime_.block_on(client_.request(std::move(request)));
  }

  // The guard joins those from the constructor in cleared_, so the value outlasts this call and
  // holds for the rest of the test.
  void parent(char const* name, std::string value) {
    cleared_.push_back(std::make_unique<ScopedVariable>(name, std::move(value)));
  }

  // Declared before client_, which is built on its io_context; members are destroyed in reverse,
  // so the client goes first.
  runtime::Runtime runtime_;
  HttpClient client_{runtime_.io_context()};
  FakeProxy proxy_;
  CannedServer origin_{canned_answer};

 private:
  std::vector<std::unique_ptr<ScopedVariable>> cleared_;
};

TEST_F(HttpClientProxyTest, each_kind_of_proxy_carries_a_plain_request_to_its_target) {
  struct Case {
    std::string name;
    std::string proxy_url;
    std::string url;
    std::string authority;
    // The line the proxy is expected to note for the case: a request line for HTTP, the target's
    // address for SOCKS5.
    std::string seen;
  };
  std::vector<Case> const cases = {
      {"http proxy, absolute form", proxy_.url("http"), "http://outside.test/x?q=1",
       "outside.test:80", "GET http://outside.test/x?q=1 HTTP/1.1"},
      {"socks5 proxy", proxy_.url("socks5"), "http://192.0.2.1/y", "192.0.2.1:80",
       "SOCKS5 192.0.2.1:80"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Maps the outside authority to the local origin, so a name such as outside.test needs no DNS
    // entry and no traffic leaves the machine.
    proxy_.route(c.authority, origin_.port());
    // The proxy's record runs on through all cases, so each case is judged by what it adds.
    auto const before = proxy_.seen().size();
    auto answer = send({.url = c.url, .proxy = ProxyMode::explicit_url, .proxy_url = c.proxy_url});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "origin");
    auto const seen = proxy_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), c.seen);
  }
  auto const requests = origin_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].head.starts_with("GET /x?q=1 HTTP/1.1\r\n")) << requests[0].head;
  EXPECT_TRUE(requests[1].head.starts_with("GET /y HTTP/1.1\r\n")) << requests[1].head;
}

TEST_F(HttpClientProxyTest, an_https_target_is_tunnelled_with_connect) {
  auto answer = send({.url = "https://outside.test/secure",
                      .proxy = ProxyMode::explicit_url,
                      .proxy_url = proxy_.url()});
  // The proxy refuses the tunnel (no route): the exchange fails before any TLS is spoken.
  ASSERT_FALSE(answer.has_value());
  // A refused tunnel counts as a failure to connect, since the caller's own request has not gone
  // out yet.
  EXPECT_EQ(answer.error().stage, FailureStage::connect) << answer.error().message;
  auto const seen = proxy_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "CONNECT outside.test:443 HTTP/1.1");
  EXPECT_TRUE(proxy_.heads().empty()) << "nothing of the request itself is shown to the proxy";
}

TEST_F(HttpClientProxyTest, the_exemption_list_and_loopback_go_direct) {
  struct Case {
    std::string name;
    std::string url;
    std::string no_proxy;
    bool through_proxy;
  };
  std::vector<Case> const cases = {
      {"outside every range", "http://192.0.3.1/a", "192.0.2.0/24", true},
      {"inside a CIDR range", "http://192.0.2.9/b", "192.0.2.0/24", false},
      {"loopback, not listed", fmt::format("http://127.0.0.1:{}/c", origin_.port()), "", false},
      {"loopback by name, not listed", fmt::format("http://localhost:{}/d", origin_.port()), "",
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const before = proxy_.seen().size();
    // A direct attempt at a documentation range never gets an answer: keep it short.
    auto answer = send({.url = c.url,
                        .connect_timeout = 200ms,
                        .proxy = ProxyMode::explicit_url,
                        .proxy_url = proxy_.url(),
                        .no_proxy = c.no_proxy});
    EXPECT_EQ(proxy_.seen().size(), before + (c.through_proxy ? 1 : 0));
    if (c.through_proxy) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->status, 502u) << "the proxy refuses a target it was not given";
    }
  }
  EXPECT_EQ(origin_.requests().size(), 2u) << "both loopback requests reached the origin directly";
}

TEST_F(HttpClientProxyTest, the_environment_proxy_is_the_lower_case_one_for_http) {
  proxy_.route("outside.test:80", origin_.port());
  parent("http_proxy", proxy_.url());
  auto answer = send({.url = "http://outside.test/env", .proxy = ProxyMode::environment});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body, "origin");
  ASSERT_EQ(proxy_.seen().size(), 1u);
  EXPECT_EQ(proxy_.seen()[0], "GET http://outside.test/env HTTP/1.1");
  // http_proxy is still set at this point, and the count of 1 below has to stay as it was.
  auto direct = send({.url = fmt::format("http://127.0.0.1:{}/direct", origin_.port()),
                      .proxy = ProxyMode::direct});
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(proxy_.seen().size(), 1u) << "a direct request ignores the environment";
}

TEST_F(HttpClientProxyTest,
       a_client_built_from_the_users_settings_sends_outside_hosts_through_the_proxy_only) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the client is built. Doubled braces are fmt's way to write single ones, and the port goes in
  // as a bare JSON number.
  std::ofstream(*identity::quillop_data_dir() / "config.json") << fmt::format(
      R"({{"proxySettings":{{"enabled":true,"host":"127.0.0.1","port":{}}}}})", proxy_.port());
  proxy_.route("outside.test:80", origin_.port());
  auto const client = proxy_config::build_client_with_proxy(local_http::builder());
  ASSERT_TRUE(client.has_value()) << client.error();
  // The built client makes the request and the fixture's client_ sends it, so the choice of proxy
  // has to travel inside the Request.
  auto outside = send(client->request("GET", "http://outside.test/models"));
  ASSERT_TRUE(outside.has_value()) << outside.error().message;
  EXPECT_EQ(outside->body, "origin");
  auto local =
      send(client->request("GET", fmt::format("http://localhost:{}/health", origin_.port())));
  ASSERT_TRUE(local.has_value()) << local.error().message;
  auto const seen = proxy_.seen();
  ASSERT_EQ(seen.size(), 1u) << "the localhost request went direct";
  EXPECT_EQ(seen[0], "GET http://outside.test/models HTTP/1.1");
}

TEST_F(HttpClientProxyTest, requests_are_http_1_1_without_an_expect_wait) {
  // By default curl announces a large POST with an Expect header and waits for the server's
  // go-ahead. 2 << 20 is 2,097,152 bytes, large enough for that to show if the client did not turn
  // it off.
  auto answer = send({.method = "POST",
                      .url = fmt::format("http://127.0.0.1:{}/big", origin_.port()),
                      .body = std::string(2 << 20, 'b')});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  auto const requests = origin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /big HTTP/1.1\r\n"));
  EXPECT_EQ(requests[0].head.find("Expect:"), std::string::npos) << requests[0].head;
  EXPECT_EQ(requests[0].body.size(), std::size_t{2 << 20});
}

}  // namespace
}  // namespace quillop::net
