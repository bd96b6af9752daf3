// The relay over real HTTP against local fakes: spills, limits, the proxy road for outside
// hosts, redirects and the request's headers as the sidecar sees them.
#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "net/http_relay.hpp"
#include "net/proxy_config.hpp"
#include "net/relay_fakes_support.hpp"
#include "net/response_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "text/base64.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace quillop::net::relay {
namespace {

namespace fsys = std::filesystem;
using test_fakes::FakeOrigin;
using test_fakes::FakeReply;
using test_fakes::SeenRequest;

constexpr char kId[] = "00112233445566778899aabbccddeeff";

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string read_all(fsys::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fsys::path config_path() {
  return *identity::quillop_data_dir() / "config.json";
}

// Every test starts without the proxy variables and without config.json.
class RelayOverHttp : public ::testing::Test {
 protected:
  RelayOverHttp() {
    for (auto name : proxy_config::proxy_variables)
      cleared_.push_back(
          std::make_unique<test_support::ScopedVariable>(std::string(name).c_str(), std::nullopt));
    fsys::remove(config_path());
    spill_ = std::make_shared<proxy_spill::ProxySpillManager>(scratch_ / "refs", runtime_, clock_);
    runtime_.block_on(spill_->mark_inventory_complete());
  }
  ~RelayOverHttp() override { fsys::remove(config_path()); }

  static void use_proxy(std::uint16_t port) {
    fsys::create_directories(config_path().parent_path());
    std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << fmt::format(
        R"({{"proxySettings":{{"enabled":true,"protocol":"http","host":"127.0.0.1","port":{}}}}})",
        port);
  }

  std::expected<HttpResponse, std::string> relay(HttpRequest request) {
    RelayContext context{
        .client = &client_, .spill = spill_, .spill_ids = [] { return std::string(kId); }};
    return runtime_.block_on(proxy_http_request(std::move(context), std::move(request)));
  }
  std::expected<HttpResponse, std::string> get(std::string url) {
    return relay({.url = std::move(url), .method = "GET", .body = {}, .headers = {}});
  }

  // The refs folder's names; none before the first spill made it.
  std::set<std::string> refs() const {
    if (!fsys::exists(scratch_ / "refs")) return {};
    return test_support::entries_of(scratch_ / "refs");
  }

  std::vector<std::unique_ptr<test_support::ScopedVariable>> cleared_;
  test_support::ScratchDir scratch_;
  runtime::Runtime runtime_;
  runtime::ManualClock clock_;
  HttpClient client_{runtime_.io_context()};
  std::shared_ptr<proxy_spill::ProxySpillManager> spill_;
};

FakeReply generated(std::uint64_t size, FakeReply::Framing framing) {
  return FakeReply{
      .headers = {"Content-Type: application/octet-stream"}, .generated = size, .framing = framing};
}

TEST_F(RelayOverHttp,
       a_loopback_body_past_the_inline_limit_is_spilled_byte_exact_announced_or_chunked) {
  using Framing = FakeReply::Framing;
  struct Case {
    char const* name;
    std::uint64_t size;
    Framing framing;
    bool spilled;
  };
  std::vector<Case> const cases = {
      {"inline limit, announced", kLoopbackMaxInline, Framing::length, false},
      {"inline limit, chunked", kLoopbackMaxInline, Framing::chunked, false},
      {"one byte more, announced", kLoopbackMaxInline + 1, Framing::length, true},
      {"one byte more, chunked", kLoopbackMaxInline + 1, Framing::chunked, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(scratch_ / "refs");
    FakeOrigin origin([&](SeenRequest const&) { return generated(c.size, c.framing); });
    auto const expected = test_fakes::pattern_bytes(0, c.size);
    auto answer = get(origin.url("/big"));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    if (!c.spilled) {
      EXPECT_FALSE(answer->spilled);
      EXPECT_TRUE(answer->is_base64);
      EXPECT_EQ(answer->body, text::base64_encode(expected));
      EXPECT_TRUE(refs().empty());
      continue;
    }
    ASSERT_TRUE(answer->spilled);
    EXPECT_EQ(answer->body, "");
    EXPECT_FALSE(answer->is_base64);
    EXPECT_EQ(answer->spilled->ref_url, origin.url(std::string("/refs/") + kId));
    EXPECT_EQ(answer->spilled->mimetype, "application/octet-stream");
    EXPECT_EQ(answer->spilled->size_bytes, c.size);
    EXPECT_EQ(refs(), (std::set<std::string>{kId, std::string(kId) + ".meta.json"}));
    EXPECT_EQ(sha256(read_all(scratch_ / "refs" / kId)), sha256(expected));
    auto const expires = clock_.system_now().count() + proxy_spill::kRefLifetimeMs;
    EXPECT_EQ(
        read_all(scratch_ / "refs" / (std::string(kId) + ".meta.json")),
        fmt::format(
            R"({{"expiresAt":{},"id":"{}","kind":"ref","mimetype":"application/octet-stream","preview":"{}","sizeBytes":{}}})",
            expires, kId,
            text::base64_encode(expected.substr(0, proxy_spill::kPreviewBytes)), c.size));
    auto const json = boost::json::serialize(to_json(*answer));
    EXPECT_NE(json.find(R"("ref_size_bytes":1048577)"), std::string::npos) << json;
  }
}

TEST_F(RelayOverHttp, an_announced_length_over_the_limit_fails_before_any_body_byte) {
  struct Case {
    char const* name;
    bool outside;
    std::uint64_t announced;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"outside host", true, kOutsideMaxTotal + 1,
       "[proxy] response Content-Length 8388609 exceeds 8388608 byte limit"},
      {"loopback", false, kLoopbackMaxTotal + 1,
       "[proxy] response Content-Length 536870913 exceeds 536870912 byte limit"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // As origin or as the proxy in front of the outside host: it sends the head and then
    // waits for the relay to hang up; a relay that read on would wait for its time-out.
    FakeOrigin peer(
        [&](SeenRequest const&) { return FakeReply{.announce = c.announced, .hold_body = true}; });
    if (c.outside) use_proxy(peer.port());
    auto answer = get(c.outside ? std::string("http://outside.test/big") : peer.url("/big"));
    EXPECT_EQ(test_support::error_of(answer), c.error);
    EXPECT_TRUE(peer.wait_for_closed_unread(1));
    EXPECT_TRUE(refs().empty());
  }
}

TEST_F(RelayOverHttp, an_outside_body_is_capped_in_memory_and_never_spilled) {
  struct Case {
    char const* name;
    std::uint64_t size;
    FakeReply::Framing framing;
    std::optional<std::string> error;
  };
  std::vector<Case> const cases = {
      {"announced at the limit", kOutsideMaxTotal, FakeReply::Framing::length, std::nullopt},
      {"chunked one byte over", kOutsideMaxTotal + 1, FakeReply::Framing::chunked,
       "[proxy] response body exceeds 8388608 byte limit"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOrigin proxy([&](SeenRequest const&) { return generated(c.size, c.framing); });
    use_proxy(proxy.port());
    auto answer = get("http://outside.test/big");
    if (c.error) {
      EXPECT_EQ(test_support::error_of(answer), *c.error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_FALSE(answer->spilled);
      EXPECT_EQ(answer->body, text::base64_encode(test_fakes::pattern_bytes(0, c.size)));
    }
    EXPECT_TRUE(refs().empty());
  }
}

TEST_F(RelayOverHttp, the_users_proxy_carries_outside_hosts_and_never_a_loopback_target) {
  FakeOrigin proxy([](SeenRequest const&) { return FakeReply{.body = "via proxy"}; });
  FakeOrigin sidecar([](SeenRequest const&) { return FakeReply{.body = "direct"}; });
  use_proxy(proxy.port());
  struct Case {
    std::string url;
    std::string body;
  };
  std::vector<Case> const cases = {
      {"http://outside.test/", "via proxy"},
      {sidecar.url("/x"), "direct"},
      {fmt::format("http://localhost:{}/y", sidecar.port()), "direct"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto answer = get(c.url);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->body, c.body);
  }
  auto const seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].line, "GET http://outside.test/ HTTP/1.1");
  EXPECT_EQ(sidecar.requests().size(), 2u);
}

TEST_F(RelayOverHttp, settings_the_proxy_rule_cannot_use_end_the_call_with_their_text) {
  fsys::create_directories(config_path().parent_path());
  std::ofstream(config_path(), std::ios::binary | std::ios::trunc)
      << R"({"proxySettings":{"enabled":true,"port":0}})";
  EXPECT_EQ(test_support::error_of(get("http://outside.test/")),
            "Invalid proxy port: 0. Port must be between 1 and 65535");
}

TEST_F(RelayOverHttp, without_the_users_proxy_an_outside_host_follows_the_inherited_variables) {
  FakeOrigin proxy([](SeenRequest const&) { return FakeReply{.body = "inherited"}; });
  test_support::ScopedVariable variable("http_proxy", proxy.url(""));
  auto answer = get("http://outside.test/z");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->body, "inherited");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].line, "GET http://outside.test/z HTTP/1.1");
}

TEST_F(RelayOverHttp,
       redirects_of_the_same_kind_are_followed_with_the_callers_headers_only_at_its_origin) {
  FakeOrigin other([](SeenRequest const&) { return FakeReply{.body = "other"}; });
  FakeOrigin origin([&](SeenRequest const& seen) {
    auto redirect = [](std::string status, std::string location) {
      return FakeReply{.status_line = "HTTP/1.1 " + status, .headers = {"Location: " + location}};
    };
    if (seen.line.starts_with("POST /see-other")) return redirect("303 See Other", "/landed");
    if (seen.line.starts_with("POST /temporary"))
      return redirect("307 Temporary Redirect", "/landed");
    if (seen.line.starts_with("GET /elsewhere")) return redirect("302 Found", other.url("/there"));
    if (seen.line.starts_with("GET /outside")) return redirect("302 Found", "http://outside.test/");
    if (seen.line.starts_with("GET /loop")) return redirect("302 Found", "/loop");
    return FakeReply{.body = seen.line};
  });
  struct Case {
    char const* name;
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
    std::size_t origin_requests;
  };
  std::vector<Case> const cases = {
      {"303 turns a POST into a GET without a body", "POST", "/see-other", 200,
       "GET /landed HTTP/1.1", 2},
      {"307 sends the POST again with its body", "POST", "/temporary", 200, "POST /landed HTTP/1.1",
       2},
      {"another loopback origin", "GET", "/elsewhere", 200, "other", 1},
      {"an outside host is not followed from loopback", "GET", "/outside", 302, "", 1},
      {"the eleventh redirect is answered as it is", "GET", "/loop", 302, "", 11},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const before = origin.requests().size();
    auto const other_before = other.requests().size();
    auto answer = relay({.url = origin.url(c.target),
                         .method = c.method,
                         .body = std::string("{}"),
                         .headers = {{"X-Caller", "1"}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    auto const seen = origin.requests();
    ASSERT_EQ(seen.size() - before, c.origin_requests);
    for (auto i = before; i < seen.size(); ++i)
      EXPECT_NE(seen[i].head.find("X-Caller: 1\r\n"), std::string::npos) << seen[i].head;
    if (c.method == "POST" && c.status == 200) {
      bool const resent = c.body.starts_with("POST");
      EXPECT_EQ(seen.back().body, resent ? "{}" : "");
    }
    if (other.requests().size() > other_before) {
      EXPECT_EQ(other.requests().back().head.find("X-Caller"), std::string::npos);
    }
  }
}

TEST_F(RelayOverHttp, a_body_goes_out_with_one_content_type_the_callers_when_it_sent_one) {
  FakeOrigin origin([](SeenRequest const& seen) { return FakeReply{.body = seen.head}; });
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string type;
  };
  std::vector<Case> const cases = {
      {{}, "Content-Type: application/json"},
      {{{"content-type", "text/plain"}}, "content-type: text/plain"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type);
    auto answer = relay({.url = origin.url("/send"),
                         .method = "post",
                         .body = std::string("hi"),
                         .headers = c.headers});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto const& head = answer->body;
    auto count = 0;
    for (auto at = head.find("ontent-"); at != std::string::npos; at = head.find("ontent-", at + 1))
      if (head.compare(at, 11, "ontent-Type") == 0 || head.compare(at, 11, "ontent-type") == 0)
        ++count;
    EXPECT_EQ(count, 1) << head;
    EXPECT_TRUE(head.starts_with("POST /send HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find(c.type.substr(c.type.find(':'))), std::string::npos) << head;
    EXPECT_EQ(origin.requests().back().body, "hi");
  }
}

TEST_F(RelayOverHttp, repeated_answer_headers_keep_the_last_and_every_status_is_an_answer) {
  FakeOrigin origin([](SeenRequest const&) {
    return FakeReply{.status_line = "HTTP/1.1 404 Not Found",
                     .headers = {"Set-Cookie: a=1", "Set-Cookie: b=2", "Content-Type: text/plain"},
                     .body = "missing"};
  });
  auto answer = get(origin.url("/nothing"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 404u);
  EXPECT_EQ(answer->body, "missing");
  EXPECT_FALSE(answer->is_base64);
  auto const cookie = std::find_if(answer->headers.begin(), answer->headers.end(),
                                   [](auto const& h) { return h.first == "set-cookie"; });
  ASSERT_NE(cookie, answer->headers.end());
  EXPECT_EQ(cookie->second, "b=2");
}

TEST_F(RelayOverHttp,
       answers_are_logged_by_status_quiet_paths_not_at_all_and_outside_urls_without_their_secrets) {
  test_support::LogCapture logs;
  FakeOrigin sidecar([](SeenRequest const& seen) {
    if (seen.line.starts_with("GET /missing"))
      return FakeReply{.status_line = "HTTP/1.1 404 Not Found", .body = "no"};
    return FakeReply{.body = "ok"};
  });
  FakeOrigin proxy([](SeenRequest const&) { return FakeReply{.body = "ok"}; });
  use_proxy(proxy.port());
  struct Case {
    std::string url;
    std::optional<std::string> line;  // none: no answer line at all
    log::LogLevel level;
  };
  std::vector<Case> const cases = {
      {sidecar.url("/ok"), fmt::format("[proxy] GET {} -> 200 (2B, ", sidecar.url("/ok")),
       log::LogLevel::debug},
      {sidecar.url("/missing"), fmt::format("[proxy] GET {} -> 404 (2B, ", sidecar.url("/missing")),
       log::LogLevel::warn},
      {sidecar.url("/sessions?limit=5"), std::nullopt, log::LogLevel::debug},
      {"http://user:hunter2@outside.test/v1/models?key=sk-secret",
       "[proxy] GET http://outside.test/v1/models -> 200 (2B, ", log::LogLevel::debug},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto const before = logs.starting_with("[proxy] GET ").size();
    auto answer = get(c.url);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto const lines = logs.starting_with("[proxy] GET ");
    if (!c.line) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().starts_with(*c.line)) << lines.back();
    EXPECT_EQ(logs.level_of(*c.line), c.level);
  }
  // The proxy still got the whole URL's path and query; the log never did.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(proxy.requests()[0].line.find("key=sk-secret"), std::string::npos);
  EXPECT_FALSE(logs.contains("sk-secret"));
  EXPECT_FALSE(logs.contains("hunter2"));
}

// A reader slower than its peer: the queue stops at the high-water mark, the transfer waits,
// and every byte still arrives once, in order.
TEST_F(RelayOverHttp, a_slow_reader_holds_the_transfer_back_without_losing_a_byte) {
  constexpr std::uint64_t kSize = 8u << 20;
  FakeOrigin origin(
      [](SeenRequest const&) { return generated(kSize, FakeReply::Framing::chunked); });
  auto check = [&]() -> boost::asio::awaitable<void> {
    Request request{.url = origin.url("/slow"),
                    .body_limit = std::numeric_limits<std::size_t>::max()};
    auto opened = co_await ResponseStream::open(client_, std::move(request));
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return;
    auto stream = *opened;
    std::string received;
    std::size_t pauses = 0;
    std::size_t largest = 0;
    while (true) {
      // Reads only once the transfer has stopped for it: the slowest reader there is.
      co_await stream->wait_paused();
      if (stream->paused()) {
        ++pauses;
        EXPECT_GE(stream->queued_bytes(), ResponseStream::kHighWater);
      }
      auto piece = co_await stream->next();
      EXPECT_TRUE(piece.has_value());
      if (!piece || !*piece) break;
      largest = std::max(largest, (*piece)->size());
      received += **piece;
    }
    EXPECT_GT(pauses, 1u);
    // One of curl's chunks (16 KiB at most) may land on top of the mark.
    EXPECT_LE(largest, ResponseStream::kHighWater + 16 * 1024);
    EXPECT_EQ(received.size(), kSize);
    EXPECT_EQ(sha256(received), sha256(test_fakes::pattern_bytes(0, kSize)));
  };
  runtime_.block_on(check());
}

// A stream given up while its transfer is held back must not leave the transfer behind.
TEST_F(RelayOverHttp, a_paused_stream_that_is_dropped_ends_its_transfer) {
  FakeOrigin origin(
      [](SeenRequest const&) { return generated(8u << 20, FakeReply::Framing::chunked); });
  auto check = [&]() -> boost::asio::awaitable<void> {
    Request request{.url = origin.url("/slow"),
                    .body_limit = std::numeric_limits<std::size_t>::max()};
    auto opened = co_await ResponseStream::open(client_, std::move(request));
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return;
    co_await (*opened)->wait_paused();
    EXPECT_TRUE((*opened)->paused());
    EXPECT_EQ(client_.in_flight(), 1u);
  };
  runtime_.block_on(check());
  auto const deadline = std::chrono::steady_clock::now() + test_fakes::kPatience;
  while (client_.in_flight() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(client_.in_flight(), 0u);
}

}  // namespace
}  // namespace quillop::net::relay
