// The caller secrets of the sidecars: which port holds one, and that every request to that
// port (the client's own and the interface's relayed ones) carries it, once, while no other
// target ever sees it.
#include "net/caller_secret.hpp"
#include "net/http_client.hpp"
#include "net/http_relay.hpp"
#include "net/relay_fakes_support.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace quillop::net {
namespace {

using test_fakes::FakeOrigin;
using test_fakes::FakeReply;
using test_fakes::SeenRequest;

// The values of every caller-secret line in a request's head.
std::vector<std::string> caller_lines(SeenRequest const& seen) {
  std::vector<std::string> values;
  std::string const name = "x-quillop-caller:";
  std::size_t at = 0;
  while (at < seen.head.size()) {
    auto end = seen.head.find("\r\n", at);
    if (end == std::string::npos) end = seen.head.size();
    std::string line = seen.head.substr(at, end - at);
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.starts_with(name)) {
      auto value = line.substr(name.size());
      value.erase(0, value.find_first_not_of(' '));
      values.push_back(value);
    }
    at = end + 2;
  }
  return values;
}

TEST(CallerSecret, a_port_holds_its_secret_while_the_holding_lives_and_a_later_one_stays) {
  uint16_t const port = 40123;
  EXPECT_FALSE(caller_secret_for_port(port));
  std::string first_value;
  {
    auto first = CallerSecret::issue(port);
    ASSERT_TRUE(first) << first.error();
    first_value = first->value();
    EXPECT_EQ(first_value.size(), 64u);
    EXPECT_EQ(first_value.find_first_not_of("0123456789abcdef"), std::string::npos) << first_value;
    EXPECT_EQ(caller_secret_for_port(port), first_value);

    // Moving the holding keeps the secret; the moved-from one gives nothing back.
    CallerSecret moved = std::move(*first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(moved.value(), first_value);
    EXPECT_EQ(caller_secret_for_port(port), first_value);

    // A later launch on the same port replaces it; the earlier holding's end leaves it.
    auto second = CallerSecret::issue(port);
    ASSERT_TRUE(second);
    EXPECT_NE(second->value(), first_value);
    moved = CallerSecret{};
    EXPECT_EQ(caller_secret_for_port(port), second->value());
  }
  EXPECT_FALSE(caller_secret_for_port(port)) << "withdrawn with the last holding";
}

TEST(CallerSecret, only_a_url_of_127_0_0_1_with_a_port_names_one) {
  struct Case {
    char const* url;
    std::optional<uint16_t> port;
  } const cases[] = {
      {"http://127.0.0.1:31415/health", 31415},
      {"http://127.0.0.1:31415", 31415},
      {"http://127.0.0.1:31415?x=1", 31415},
      {"http://127.0.0.1:1#top", 1},
      {"http://127.0.0.1:65535/", 65535},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:0/", std::nullopt},
      {"http://127.0.0.1:/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://127.0.0.1:31415x/", std::nullopt},
      {"http://127.0.0.1:31415@evil.example/", std::nullopt},
      {"http://localhost:31415/", std::nullopt},
      {"https://127.0.0.1:31415/", std::nullopt},
      {"http://127.0.0.10:31415/", std::nullopt},
      {"http://evil.example/http://127.0.0.1:31415/", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(loopback_port_of(c.url), c.port) << c.url;
}

class CallerSecretOnTheWire : public ::testing::Test {
 protected:
  std::vector<SeenRequest> seen_by(FakeOrigin const& origin, std::size_t count) {
    EXPECT_TRUE(origin.wait_for_requests(count));
    return origin.requests();
  }
  static FakeReply ok() { return FakeReply{.body = "ok"}; }

  runtime::Runtime runtime_;
  HttpClient client_{runtime_.io_context()};
};

TEST_F(CallerSecretOnTheWire, the_client_adds_the_secret_to_its_port_alone_and_replaces_a_forged_one) {
  FakeOrigin sidecar([](SeenRequest const&) { return ok(); });
  FakeOrigin other([](SeenRequest const&) { return ok(); });
  auto secret = CallerSecret::issue(sidecar.port());
  ASSERT_TRUE(secret);

  auto send = [&](std::string url, std::vector<std::string> headers = {}) {
    auto answer = runtime_.block_on(client_.request(Request{.url = std::move(url), .headers = std::move(headers)}));
    ASSERT_TRUE(answer) << answer.error().message;
  };
  send(sidecar.url("/health"));
  send(sidecar.url("/health"), {"X-Quillop-Caller: forged"});
  send(other.url("/health"));
  send(other.url("/health"), {"x-quillop-caller: chosen-by-the-caller"});
  send("http://localhost:" + std::to_string(sidecar.port()) + "/health");

  auto at_sidecar = seen_by(sidecar, 3);
  ASSERT_EQ(at_sidecar.size(), 3u);
  EXPECT_EQ(caller_lines(at_sidecar[0]), std::vector<std::string>{secret->value()});
  EXPECT_EQ(caller_lines(at_sidecar[1]), std::vector<std::string>{secret->value()}) << "the forged line is dropped";
  EXPECT_TRUE(caller_lines(at_sidecar[2]).empty()) << "a name other than 127.0.0.1 gets nothing";
  auto at_other = seen_by(other, 2);
  ASSERT_EQ(at_other.size(), 2u);
  EXPECT_TRUE(caller_lines(at_other[0]).empty());
  EXPECT_EQ(caller_lines(at_other[1]), std::vector<std::string>{"chosen-by-the-caller"})
      << "a port without a secret is left as the caller asked";

  secret = CallerSecret{};
  send(sidecar.url("/health"));
  auto after = seen_by(sidecar, 4);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_TRUE(caller_lines(after[3]).empty()) << "a withdrawn secret is sent no more";
}

TEST_F(CallerSecretOnTheWire, a_relayed_call_carries_the_secret_and_a_redirect_elsewhere_does_not) {
  FakeOrigin elsewhere([](SeenRequest const&) { return ok(); });
  FakeOrigin sidecar([&](SeenRequest const& seen) {
    if (seen.line.find(" /moved ") != std::string::npos)
      return FakeReply{.status_line = "HTTP/1.1 302 Found", .headers = {"Location: " + elsewhere.url("/there")}};
    return ok();
  });
  auto secret = CallerSecret::issue(sidecar.port());
  ASSERT_TRUE(secret);
  test_support::ScratchDir scratch;
  runtime::ManualClock clock;
  auto spill = std::make_shared<proxy_spill::ProxySpillManager>(scratch.path() / "refs", runtime_, clock);
  auto relay = [&](std::string url) {
    relay::RelayContext context{.client = &client_, .spill = spill};
    return runtime_.block_on(relay::proxy_http_request(
        std::move(context),
        {.url = std::move(url), .method = "POST", .body = "{}", .headers = {{"X-Quillop-Caller", "from-the-page"}}}));
  };
  auto direct = relay(sidecar.url("/api/chat/send"));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status, 200u);
  auto moved = relay(sidecar.url("/moved"));
  ASSERT_TRUE(moved) << moved.error();

  auto at_sidecar = seen_by(sidecar, 2);
  ASSERT_EQ(at_sidecar.size(), 2u);
  for (auto const& seen : at_sidecar)
    EXPECT_EQ(caller_lines(seen), std::vector<std::string>{secret->value()}) << seen.head;
  auto at_elsewhere = seen_by(elsewhere, 1);
  ASSERT_EQ(at_elsewhere.size(), 1u);
  EXPECT_TRUE(caller_lines(at_elsewhere[0]).empty()) << at_elsewhere[0].head;
}

}  // namespace
}  // namespace quillop::net
