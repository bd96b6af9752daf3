/*
 * Sends requests for a host name outside loopback to a fake server on this machine and checks when
 * two settings, an extra certificate authority and a list of redirected addresses, take effect.
 * The fixture makes a certificate for that name, starts the fake with it and carries the settings
 * into a client request through apply_to. A separate test goes through a fake proxy's tunnel
 * instead, and the last one reads the settings from environment variables and checks what is
 * logged.
 */
#include "net/outside_network.hpp"

#include "net/http_client.hpp"
#include "net/redirects.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_origin.hpp"
#include "support/fake_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quillop::net {
namespace {

using test_support::FakeAccountService;
using test_support::TestCertificates;

// Certificates are made for this name, so the URL has to carry it while redirect_entry or the
// proxy's route supplies the real address.
constexpr char kOutsideHost[] = "account.quillop.test";

class OutsideNetworkTest : public ::testing::Test {
 protected:
  OutsideNetworkTest()
      : certificates_(TestCertificates::make(scratch_.path(), kOutsideHost, "127.0.0.2")),
        fake_(FakeAccountService::Options{.host = "127.0.0.2", .tls = certificates_}) {}

  // apply_to has to run before settings.request, which builds the request from the settings as
  // they stand at that moment. Direct mode keeps a proxy out of these requests.
  std::expected<Response, Failure> send(std::string url, OutsideNetworkSettings const& outside) {
    ClientSettings settings{.proxy = ProxyMode::direct};
    outside.apply_to(settings);
    return runtime_.block_on(client_.request(settings.request("GET", std::move(url))));
  }

  std::string outside_url() const { return fmt::format("https://{}:{}/v1/auth/providers", kOutsideHost, fake_.port()); }
  std::string redirect_entry() const {
    return fmt::format("{}:{}:127.0.0.2:{}", kOutsideHost, fake_.port(), fake_.port());
  }

  // The declaration order matters: the certificates are made in scratch_, fake_ is built from
  // certificates_, and client_ takes its io_context from runtime_. Destruction runs in reverse, so
  // the client goes before the runtime and the folder goes last.
  test_support::ScratchDir scratch_;
  TestCertificates certificates_;
  FakeAccountService fake_;
  runtime::Runtime runtime_;
  HttpClient client_{runtime_.io_context()};
};

TEST_F(OutsideNetworkTest, an_outside_host_name_reaches_the_fake_through_the_shared_settings) {
  ASSERT_TRUE(fake_.running());
  auto trusted = send(outside_url(), {.ca_file = certificates_.ca.string(), .connect_to = {redirect_entry()}});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200u);
  EXPECT_NE(trusted->body.find("\"providers\""), std::string::npos);

  // The system's store does not know the throwaway authority.
  auto untrusted = send(outside_url(), {.ca_file = "", .connect_to = {redirect_entry()}});
  EXPECT_FALSE(untrusted);
  // Still the one request from the trusted call: the refused TLS handshake ends before any HTTP
  // request is sent.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(OutsideNetworkTest, neither_setting_changes_a_loopback_request) {
  ASSERT_TRUE(fake_.running());
  // With the authority applied this address would verify (the certificate names it); a
  // loopback request keeps the system's store, so it is refused.
  auto loopback_tls = send(fmt::format("https://127.0.0.2:{}/v1/auth/providers", fake_.port()),
                           {.ca_file = certificates_.ca.string(), .connect_to = {}});
  EXPECT_FALSE(loopback_tls);

  test_support::FakeOrigin origin(test_support::answering({.status = 204}));
  auto const dead = test_support::dead_port();
  // The entry matches this request's address exactly and leads to a dead port. Had it been applied
  // the request would fail, so the 204 and the single recorded request show that the origin was
  // reached directly.
  auto loopback_plain = send(origin.url("/ping"), {.ca_file = certificates_.ca.string(),
                                                   .connect_to = {fmt::format("127.0.0.1:{}:127.0.0.1:{}",
                                                                              origin.port(), dead)}});
  ASSERT_TRUE(loopback_plain) << loopback_plain.error().message;
  EXPECT_EQ(loopback_plain->status, 204u);
  EXPECT_EQ(origin.requests().size(), 1u);
}

// Through a proxy's CONNECT tunnel the proxy's own "200 Connection established" head comes
// first: the answer is still the target's, its status and its head lines, whatever it is.
TEST(OutsideNetworkTunnel, an_answer_through_a_connect_tunnel_is_the_targets_own) {
  test_support::ScratchDir scratch;
  auto const certificates = TestCertificates::make(scratch.path(), kOutsideHost, "127.0.0.1");
  FakeAccountService fake(FakeAccountService::Options{.tls = certificates});
  test_support::FakeProxy proxy;
  // The proxy maps the outside name to the fake's port, which is why this test needs no connect_to
  // entry.
  proxy.route(fmt::format("{}:{}", kOutsideHost, fake.port()), fake.port());
  runtime::Runtime runtime;
  HttpClient client(runtime.io_context());
  struct Case {
    char const* path;
    unsigned status;
  };
  // A 200 alone could be mistaken for the proxy's own answer to CONNECT; the 404 can only come
  // from the target, and it must arrive as an answer and not as a failure.
  for (auto const& c : {Case{"/v1/auth/providers", 200}, Case{"/v1/no-such-route", 404}}) {
    // The authority is set here without apply_to. TLS runs inside the tunnel, so the client still
    // verifies the fake's certificate itself.
    ClientSettings settings{.proxy = ProxyMode::explicit_url, .proxy_url = proxy.url(), .ca_file = certificates.ca.string()};
    auto answer = runtime.block_on(
        client.request(settings.request("GET", fmt::format("https://{}:{}{}", kOutsideHost, fake.port(), c.path))));
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.path;
    EXPECT_EQ(header_value(*answer, "Content-Type"), "application/json") << c.path;
    EXPECT_FALSE(answer->body.empty()) << c.path;
  }
  auto const seen = proxy.seen();
  ASSERT_FALSE(seen.empty());
  // The client names the host, not an address, in CONNECT and so leaves finding it to the proxy.
  EXPECT_EQ(seen[0], fmt::format("CONNECT {}:{} HTTP/1.1", kOutsideHost, fake.port()));
}

TEST(OutsideNetworkSettings, are_read_from_the_environment_and_logged_when_set) {
  // Commas, spaces and tabs all separate entries, and empty pieces vanish, so the trailing comma
  // adds no fourth entry.
  EXPECT_EQ(parse_connect_to(" a:1:b:2, c:3:d:4\te:5:f:6 ,"),
            (std::vector<std::string>{"a:1:b:2", "c:3:d:4", "e:5:f:6"}));
  EXPECT_TRUE(parse_connect_to(" , ").empty());
  {
    test_support::ScopedVariable ca("QUILLOP_NET_CA_FILE", "/tmp/ca.pem");
    test_support::ScopedVariable connect("QUILLOP_NET_CONNECT_TO", "x:443:127.0.0.2:8443");
    // The capture has to exist before the settings are read, because the lines are logged during
    // that call.
    test_support::LogCapture log;
    auto settings = outside_network_settings_from_environment();
    EXPECT_EQ(settings.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(settings.connect_to, std::vector<std::string>{"x:443:127.0.0.2:8443"});
    EXPECT_EQ(log.count(log::LogLevel::info, "[net] QUILLOP_NET_CA_FILE=/tmp/ca.pem"), 1u);
    EXPECT_EQ(log.count(log::LogLevel::info, "[net] QUILLOP_NET_CONNECT_TO=x:443:127.0.0.2:8443"), 1u);
  }
  {
    // A value of blanks counts as not set: the path comes out empty and nothing is logged, just as
    // for the variable that is absent.
    test_support::ScopedVariable ca("QUILLOP_NET_CA_FILE", "  ");
    test_support::ScopedVariable connect("QUILLOP_NET_CONNECT_TO", std::nullopt);
    test_support::LogCapture log;
    auto settings = outside_network_settings_from_environment();
    EXPECT_TRUE(settings.ca_file.empty());
    EXPECT_TRUE(settings.connect_to.empty());
    EXPECT_TRUE(log.starting_with("[net] ").empty());
  }
}

}  // namespace
}  // namespace quillop::net
