// The bounded fetch from a session's sidecar, against the scriptable fake: statuses, the size
// limit on the declared length and on the running total, stalls, cut bodies, redirects.
#include "attachments/attachment_export.hpp"

#include "fake_tool_sidecar.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "workspace_files/timings.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>

namespace quillop::attachments::attachment_export {
namespace {

using testing::FakeToolSidecar;

// The fetch's 30 s shrunk to 300 ms: the stalls end by the deadline in a blink.
std::chrono::nanoseconds scaled_timeout() { return workspace_files::Timings{}.scaled(0.01).attachment_fetch_timeout; }
// Used where the answer itself should end the fetch, so that a slow machine does not turn it into
// a time-out.
std::chrono::nanoseconds full_timeout() { return workspace_files::Timings{}.attachment_fetch_timeout; }

// Linux lists one entry per live thread of the process in this folder.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The fake is one process shared by the whole suite, while the runtime and the client are new for
// each test. Request logs therefore carry over between tests, but stopping a client does not.
class Fetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeToolSidecar(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  std::string url(std::string_view name) const {
    return net::loopback_url(fake_->port(), "/api/attachment/tool/s1/c1/" + std::string(name));
  }
  // Uses the same path prefix as url(), so a name scripted here is the one fetched there. Answers
  // that are not a JSON array throw.
  void script(std::string_view name, std::string_view answers_json) {
    fake_->script("/api/attachment/tool/s1/c1/" + std::string(name), boost::json::parse(answers_json).as_array());
  }
  // Holds the test thread until the fetch has finished on the runtime.
  std::expected<std::string, std::string> fetch(std::string target_url, std::chrono::nanoseconds timeout) {
    return runtime_.block_on(fetch_attachment_bytes(http_, std::move(target_url), timeout));
  }

  static FakeToolSidecar* fake_;
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2, .name = "fetch"}};
  // Declared after the runtime because it uses its I/O context; it is also destroyed before it.
  net::HttpClient http_{runtime_.io_context()};
};

FakeToolSidecar* Fetch::fake_ = nullptr;

TEST_F(Fetch, answers_the_body_or_the_refusal_the_sidecar_earned) {
  struct Case {
    std::string_view name;
    std::string_view answers;
    bool scaled;                       // the 300 ms deadline rather than the full 30 s
    std::optional<std::size_t> bytes;  // the body's length on success
    std::string_view error;            // else the error text, or its prefix when it ends in ": "
  };
  // The limit is 26214400 bytes, 25 MiB: that size passes with a declared length and when chunked,
  // and one byte more is refused both ways. Status 460 has no standard reason phrase, so its error
  // ends at the number.
  Case const cases[] = {
      {"small.bin", R"([{"bodyBytes": 1000}])", false, 1000, ""},
      {"chunked.bin", R"([{"bodyBytes": 300000, "chunked": true, "chunkBytes": 7000}])", false, 300000, ""},
      {"limit.bin", R"([{"bodyBytes": 26214400}])", false, 26214400, ""},
      {"limit-chunked.bin", R"([{"bodyBytes": 26214400, "chunked": true}])", false, 26214400, ""},
      {"no-content.bin", R"([{"status": 204}])", false, 0, ""},
      {"created.bin", R"([{"status": 201, "body": "made"}])", false, 4, ""},
      // Refused on the head alone: the fake never sends a byte of this body, so waiting for
      // it would end as a body time-out instead.
      {"declared.bin", R"([{"declaredBytes": 26214401}])", true, std::nullopt, kAttachmentTooLarge},
      {"growing.bin", R"([{"bodyBytes": 26214401, "chunked": true}])", false, std::nullopt, kAttachmentTooLarge},
      {"missing.bin", R"([{"status": 404, "body": "gone"}])", false, std::nullopt,
       "Attachment endpoint returned 404 Not Found"},
      {"broken.bin", R"([{"status": 500}])", false, std::nullopt, "Attachment endpoint returned 500 Internal Server Error"},
      {"odd.bin", R"([{"status": 460}])", false, std::nullopt, "Attachment endpoint returned 460"},
      // A refusal's declared length does not matter: the status is looked at first.
      {"big-refusal.bin", R"([{"status": 403, "declaredBytes": 99999999}])", true, std::nullopt,
       "Attachment endpoint returned 403 Forbidden"},
      {"stall-head.bin", R"([{"headDelayMs": 60000, "body": "late"}])", true, std::nullopt, "Failed to read attachment: "},
      {"stall-body.bin", R"([{"stallAfterHeadMs": 60000, "body": "late body"}])", true, std::nullopt,
       "Failed to read attachment body: "},
      {"cut.bin", R"([{"closeAfterHead": true, "body": "short"}])", false, std::nullopt, "Failed to read attachment body: "},
      {"closed.bin", R"([{"close": true}])", false, std::nullopt, "Failed to read attachment: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.name, c.answers);
    auto body = fetch(url(c.name), c.scaled ? scaled_timeout() : full_timeout());
    if (c.bytes) {
      ASSERT_TRUE(body) << body.error();
      ASSERT_EQ(body->size(), *c.bytes);
      // Only bodies asked for by size carry the byte pattern; literal ones such as "made" are
      // checked by length alone.
      bool const patterned = c.answers.find("bodyBytes") != std::string_view::npos;
      // Byte i should be i % 251, so byte 4093 is 77. Sampling keeps the 25 MiB cases quick, and a
      // lost 7000-byte chunk would still show, since 7000 is no multiple of 251 and later bytes
      // would be shifted.
      for (std::size_t i = 0; patterned && i < body->size(); i += 4093)
        ASSERT_EQ(static_cast<unsigned char>((*body)[i]), i % 251) << "at " << i;
    } else {
      ASSERT_FALSE(body);
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(body.error().starts_with(c.error)) << body.error();
        // The text after the prefix comes from the failed exchange and is not fixed, so only its
        // presence is checked.
        EXPECT_GT(body.error().size(), c.error.size()) << "the cause is missing";
      } else {
        EXPECT_EQ(body.error(), c.error);
      }
    }
  }
}

TEST_F(Fetch, follows_no_redirect) {
  script("moved.bin", R"([{"status": 302, "headers": {"location": "/api/attachment/tool/s1/c1/elsewhere.bin"}}])");
  // The target would answer well, so a client that followed the redirect would return 10 bytes
  // instead of the 302 error.
  script("elsewhere.bin", R"([{"bodyBytes": 10}])");
  auto body = fetch(url("moved.bin"), full_timeout());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "Attachment endpoint returned 302 Found");
  auto paths = fake_->request_paths();
  // The error text alone would not show a request made and then dropped; the fake's log does.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/attachment/tool/s1/c1/elsewhere.bin"), 0);
}

TEST_F(Fetch, reports_a_sidecar_that_is_not_listening) {
  auto body = fetch(net::loopback_url(testing::refused_port(), "/api/attachment/tool/s1/c1/x"), scaled_timeout());
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("Failed to read attachment: ")) << body.error();
}

TEST_F(Fetch, stalled_fetches_hold_no_thread) {
  script("stall-many.bin", R"([{"headDelayMs": 60000, "body": "late"}])");
  // Taken once the fixture's runtime is up, so its own threads are already in the count.
  std::size_t const idle = thread_count();
  // Earlier tests have left requests in the shared log, so arrivals are counted from here.
  std::size_t const before = fake_->request_paths().size();
  std::vector<runtime::JoinHandle<std::expected<std::string, std::string>>> fetches;
  for (int i = 0; i < 32; ++i)
    fetches.push_back(runtime_.spawn(fetch_attachment_bytes(http_, url("stall-many.bin"), full_timeout())));
  // The threads are counted only when all 32 requests have reached the fake, while their answers
  // are still held back for 60 seconds.
  ASSERT_TRUE(test_support::eventually([&] { return fake_->request_paths().size() >= before + 32; }));
  // One thread per waiting fetch would add about 32; a difference of two either way is allowed.
  EXPECT_LE(thread_count(), idle + 2);
  EXPECT_GE(thread_count() + 2, idle);
  // Stopping the client ends every waiting exchange at once.
  http_.stop();
  for (auto& fetch : fetches) {
    auto joined = runtime_.block_on(fetch.join());
    // There are two layers: the task must have been joined properly, and the fetch inside it must
    // have failed.
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_TRUE(joined->error().starts_with("Failed to read attachment: ")) << joined->error();
  }
}

}  // namespace
}  // namespace quillop::attachments::attachment_export
