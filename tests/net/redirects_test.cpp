/*
 * Drives request_following_redirects against scripted origins and checks both what each hop
 * receives and what the caller gets back. The fixture's send blocks the test until the whole chain
 * is done, so the requests an origin recorded can be read right afterwards. Their number tells
 * whether a redirect was followed, since a refused one adds a single request.
 */
#include "net/redirects.hpp"

#include "runtime/runtime.hpp"
#include "support/fake_origin.hpp"

#include <gtest/gtest.h>

namespace quillop::net::redirects_tests {
namespace {

using test_support::FakeOrigin;

class RedirectsTest : public ::testing::Test {
 protected:
  // The calling thread waits here until the coroutine is done, so locals that the request's
  // callbacks refer to need only live until this returns.
  std::expected<Response, Failure> send(Request request, std::size_t max_redirects = 10) {
    return runtime_.block_on(
        request_following_redirects(client_, std::move(request), {.max_redirects = max_redirects}));
  }

  // Answers "/final" with 200 and redirects every other target to where `locations` says.
  static FakeOrigin::Handler redirecting(unsigned status, std::string location) {
    // Both values are captured by copy because the handler outlives this function's parameters.
    return [status, location](FakeOrigin::Seen const& seen) -> FakeOrigin::Reply {
      if (seen.target == "/final") return {.body = "done"};
      return {.status = status, .headers = {{"Location", location}}};
    };
  }

  // Must stand before client_, which is built from its io_context and has to be destroyed first.
  runtime::Runtime runtime_;
  HttpClient client_{runtime_.io_context()};
};

TEST_F(RedirectsTest, follows_within_one_origin_keeping_the_callers_headers) {
  FakeOrigin origin(redirecting(302, "/final"));
  auto answer = send({.url = origin.url("/start"), .headers = {"X-Key: secret"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "done");
  auto const seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("X-Key"), "secret");
}

TEST_F(RedirectsTest, another_origin_gets_none_of_the_callers_headers_and_keeps_the_method_on_307) {
  // Built first because the redirecting origin needs its URL for the Location header; as a
  // separate server it records only the second hop.
  FakeOrigin target([](FakeOrigin::Seen const&) -> FakeOrigin::Reply { return {.body = "there"}; });
  FakeOrigin origin(redirecting(307, target.url("/final")));
  auto answer = send(
      {.method = "POST", .url = origin.url("/start"), .headers = {"X-Key: secret"}, .body = "{}"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body, "there");
  auto const seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_FALSE(seen[0].has_header("X-Key"));
}

TEST_F(RedirectsTest, a_see_other_after_a_post_continues_as_a_get_without_a_body) {
  FakeOrigin origin(redirecting(303, "/final"));
  auto answer = send({.method = "POST", .url = origin.url("/start"), .body = "{}"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  auto const seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
}

// A body pulled chunk by chunk goes with the first request only: the GET a redirect turns a
// POST into carries neither the rest of it nor a chunked framing.
TEST_F(RedirectsTest, a_post_streamed_chunk_by_chunk_continues_as_a_get_without_a_body) {
  for (unsigned const status : {301u, 302u, 303u}) {
    FakeOrigin origin(redirecting(status, "/final"));
    std::vector<std::string> const chunks = {"ab", "cd"};
    // Kept outside the lambda, which captures it by reference: the calls yield "ab", "cd" and then
    // nullopt, which ends the body.
    std::size_t next = 0;
    Request request{.method = "POST", .url = origin.url("/start")};
    request.next_request_chunk = [&]() -> std::optional<std::string> {
      if (next == chunks.size()) return std::nullopt;
      return chunks[next++];
    };
    auto answer = send(std::move(request));
    ASSERT_TRUE(answer.has_value()) << status << ": " << answer.error().message;
    EXPECT_EQ(answer->body, "done") << status;
    auto const seen = origin.requests();
    ASSERT_EQ(seen.size(), 2u) << status;
    EXPECT_EQ(seen[0].body, "abcd") << status;
    EXPECT_EQ(seen[1].method, "GET") << status;
    EXPECT_TRUE(seen[1].body.empty()) << status;
    EXPECT_FALSE(seen[1].has_header("Transfer-Encoding")) << status;
  }
}

// Refusing a redirect is not a failure: the caller receives the 3xx answer itself as a value, and
// the origin sees no second request.
TEST_F(RedirectsTest, a_redirect_that_may_not_be_followed_is_answered_as_it_stands) {
  struct Case {
    std::string location;
    unsigned status;
  };
  Case const cases[] = {
      {"http://outside.test/final", 302},  // loopback to outside
      {"ftp://127.0.0.1/final", 301},      // another scheme
      {"", 302},                           // no target
  };
  for (auto const& c : cases) {
    FakeOrigin origin([c](FakeOrigin::Seen const&) -> FakeOrigin::Reply {
      if (c.location.empty()) return {.status = c.status};
      return {.status = c.status, .headers = {{"Location", c.location}}};
    });
    auto answer = send({.url = origin.url("/start")});
    ASSERT_TRUE(answer.has_value()) << c.location;
    EXPECT_EQ(answer->status, c.status) << c.location;
    EXPECT_EQ(origin.requests().size(), 1u) << c.location;
  }
}

// An outside answer cannot steer the request onto this machine by writing its address in
// another form: every spelling the client would connect to locally counts as loopback. The
// outside host is the fake origin reached through a connect-to entry, so a followed redirect
// would come back to it.
TEST_F(RedirectsTest, an_outside_answer_cannot_send_the_request_to_this_machine_in_any_spelling) {
  FakeOrigin origin([](FakeOrigin::Seen const& seen) -> FakeOrigin::Reply {
    // Every target other than /start answers without a redirect, so a followed hop shows up twice:
    // as a status other than 302 and as an extra request.
    if (seen.target != "/start") return {.body = "local"};
    return {.status = 302, .headers = {{"Location", seen.header("X-Next")}}};
  });
  auto const port = std::to_string(origin.port());
  std::string const locations[] = {
      "http://127.0.0.1:" + port + "/local",       "http://127.1:" + port + "/local",
      "http://2130706433:" + port + "/local",      "http://0x7f.0.0.1:" + port + "/local",
      "http://0.0.0.0:" + port + "/local",         "http://localhost.:" + port + "/local",
      "http://127.0.0.1.:" + port + "/local",      "http://[::ffff:127.0.0.1]:" + port + "/local",
  };
  for (auto const& location : locations) {
    // The origin is shared by all rounds, so each compares with the count before it: in the third
    // round 2 requests are already recorded and 3 are expected.
    std::size_t const before = origin.requests().size();
    auto answer = send({.url = "http://outside.test/start",
                        .headers = {"X-Next: " + location},
                        .connect_to = {"outside.test:80:127.0.0.1:" + port}});
    // A failed request is reported without ending the test, so the remaining spellings are still
    // checked.
    if (!answer) {
      ADD_FAILURE() << location << " was followed and failed: " << answer.error().message;
      continue;
    }
    EXPECT_EQ(answer->status, 302u) << location;
    EXPECT_EQ(origin.requests().size(), before + 1) << location << " was followed";
  }
}

TEST_F(RedirectsTest, one_hop_past_the_limit_fails) {
  // The target /again redirects to itself, so the chain never ends on its own. With a limit of 2
  // the origin sees /start, /again and /again; the third answer is one redirect too many and fails
  // without a fourth request.
  FakeOrigin origin(redirecting(302, "/again"));
  auto answer = send({.url = origin.url("/start")}, 2);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "too many redirects (more than 2)");
  EXPECT_EQ(origin.requests().size(), 3u);
}

}  // namespace
}  // namespace quillop::net::redirects_tests
