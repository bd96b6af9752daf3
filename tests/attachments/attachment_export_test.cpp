// Tool-attachment references: decoding, encoding, the reference's form and the sidecar look-up.
#include "attachments/attachment_export.hpp"

#include "sidecar/manager.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace quillop::attachments::attachment_export {
namespace {

using sidecar::SessionSidecar;
using sidecar::SidecarState;

// Decoding is checked in two layers. First "%" must be followed by two hex digits of either case,
// which refuses "a%2", "%g0" and "%0g". Then the resulting bytes must be UTF-8: "%FF" has good
// digits but yields the byte 0xFF, so it gets the same refusal. A "+" stays a plus sign and is not
// turned into a space.
TEST(PercentDecodeStrict, decodes_escapes_and_refuses_broken_ones) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> decoded;  // none: malformed
  };
  Case const cases[] = {
      {"", ""},
      {"plain.txt", "plain.txt"},
      {"file%20name.png", "file name.png"},
      {"a%20b+c", "a b+c"},
      {"%2e%2E", ".."},
      {"a%2Fb", "a/b"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"100%25", "100%"},
      {"a%2", std::nullopt},
      {"a%", std::nullopt},
      {"%", std::nullopt},
      {"a%zz", std::nullopt},
      {"%g0", std::nullopt},
      {"%0g", std::nullopt},
      {"%FF", std::nullopt},        // a lone byte that is not UTF-8
      {"%C3", std::nullopt},        // a cut sequence
      {"\xC3(", std::nullopt},      // raw bytes are checked too
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = percent_decode_strict(c.input);
    if (c.decoded) {
      // ASSERT leaves the test function on failure, so the dereference below cannot run on an
      // error value. The remaining rows are then skipped as well.
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), kMalformedRefPath);
    }
  }
}

// Encoding works byte by byte with upper-case hex digits, so the two bytes of an accented letter
// become two escapes. The slash is escaped too, which keeps an encoded value within one path
// segment.
TEST(PercentEncodePathSegment, keeps_only_unreserved_bytes) {
  struct Case {
    std::string_view input;
    std::string_view encoded;
  };
  // The last row gives its length explicitly, because a view made from the literal alone would end
  // at the leading NUL and be empty.
  Case const cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"file name.png", "file%20name.png"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xC3\xBC", "%C3%BC"},
      {"a b+c", "a%20b%2Bc"},
      {"a/b%c?d#e", "a%2Fb%25c%3Fd%23e"},
      {std::string_view("\0\x7F", 2), "%00%7F"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_encode_path_segment(c.input), c.encoded);
    // Decoding has to undo encoding: "a b+c" becomes "a%20b%2Bc" and then "a b+c" again. The
    // fallback text equals no input in the table, so a refused decode shows up as a mismatch.
    EXPECT_EQ(percent_decode_strict(percent_encode_path_segment(c.input)).value_or("<malformed>"), c.input);
  }
}

// The rows fix the order of the checks. Outer blanks are trimmed, then the raw text is split at
// slashes, and then the parts are decoded and examined. So "a%2Fb/c" still counts as two parts
// after the session and is unsafe rather than invalid, while "s1//c" has the right number of parts
// but an empty one. A raw "?" or "#" is refused as a matter of form.
TEST(ParseToolAttachmentRef, accepts_three_safe_segments_and_names_each_refusal) {
  struct Case {
    std::string_view ref;
    std::string_view outcome;  // the target re-encoded, or the refusal text
  };
  Case const cases[] = {
      {"/api/attachment/tool/s1/a/b", "/api/attachment/tool/s1/a/b"},
      {" \t/api/attachment/tool/s1/c1/out.bin \n", "/api/attachment/tool/s1/c1/out.bin"},
      {"/api/attachment/tool/s1/c1/file%20name.png", "/api/attachment/tool/s1/c1/file%20name.png"},
      {"/api/attachment/tool/s1/c1/file name.png", "/api/attachment/tool/s1/c1/file%20name.png"},
      {"/api/attachment/tool/s1/c1/\xC3\xA9", "/api/attachment/tool/s1/c1/%C3%A9"},
      {"/api/attachment/tool/s1/c1/a%20b+c", "/api/attachment/tool/s1/c1/a%20b%2Bc"},
      {"/api/attachment/tool/s1/c1/a.b", "/api/attachment/tool/s1/c1/a.b"},
      {"/api/attachment/tool/", kInvalidRefPath},
      {"/api/attachment/tool", kInvalidRefPath},
      {"/api/attachments/tool/s1/a/b", kInvalidRefPath},
      {"/API/attachment/tool/s1/a/b", kInvalidRefPath},
      {"/api/attachment/tool/s1/a", kInvalidRefPath},
      {"/api/attachment/tool/s1/a/b/c", kInvalidRefPath},
      {"/api/attachment/tool/s1/a/b/", kInvalidRefPath},
      {"/api/attachment/tool/s1/a/b?x=1", kInvalidRefPath},
      {"/api/attachment/tool/s1/a/b#y", kInvalidRefPath},
      {"/api/attachment/tool/s1/a%3F/b?", kInvalidRefPath},
      {"/api/attachment/tool/s1/a%2/b", kMalformedRefPath},
      {"/api/attachment/tool/s1/a%zz/b", kMalformedRefPath},
      {"/api/attachment/tool/s1/a/%FF", kMalformedRefPath},
      {"/api/attachment/tool/s1/a%2Fb/c", kUnsafeRefPath},
      {"/api/attachment/tool/s1/%2E%2E/c", kUnsafeRefPath},
      {"/api/attachment/tool/s1//c", kUnsafeRefPath},
      {"/api/attachment/tool/./a/b", kUnsafeRefPath},
      {"/api/attachment/tool/s1/a..b/c", kUnsafeRefPath},
      {"/api/attachment/tool/s1/a%5Cb/c", kUnsafeRefPath},
      {"/api/attachment/tool/s1/a%09b/c", kUnsafeRefPath},
      // A malformed part wins over an unsafe one before it: decoding comes first.
      {"/api/attachment/tool/%2E%2E/a/%zz", kMalformedRefPath},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ref);
    auto parsed = parse_tool_attachment_ref(c.ref);
    // Success and refusal are folded into one string so that a single column can hold both.
    // Re-encoding also shows the normal form: a raw space and "%20" both come out as "%20".
    std::string outcome = parsed ? tool_attachment_target(*parsed) : parsed.error();
    EXPECT_EQ(outcome, c.outcome);
  }
  // The loop sees re-encoded text, so the decoded fields themselves are checked here.
  auto parsed = parse_tool_attachment_ref("/api/attachment/tool/s%201/c1/file%20name.png");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session_id, "s 1");
  EXPECT_EQ(parsed->second, "c1");
  EXPECT_EQ(parsed->third, "file name.png");
}

// State and child process are chosen separately, which allows a record that is marked healthy
// although its process has ended.
SessionSidecar session(std::string id, uint16_t port, SidecarState state, bool exited = false) {
  SessionSidecar sidecar(id, "/agents/" + id, exited ? test_support::exited_child() : test_support::sleeper_child(),
                         port);
  sidecar.state = state;
  return sidecar;
}

// The "gone" record is healthy by its state but has an exited child, and it is answered like an
// unknown session: both conditions must hold. The URL takes its port from the matching record, and
// the test starts no server on these ports.
TEST(ResolveAttachmentRequest, answers_the_url_only_for_a_live_healthy_session_sidecar) {
  sidecar::SidecarRegistry registry;
  registry.manager.insert_sidecar_at_generation("s1", 1, session("s1", 31600, SidecarState::healthy));
  registry.manager.insert_sidecar_at_generation("starting", 2, session("starting", 31601, SidecarState::starting));
  registry.manager.insert_sidecar_at_generation("gone", 3, session("gone", 31602, SidecarState::healthy, true));

  struct Case {
    std::string_view ref;
    std::string_view outcome;
  };
  Case const cases[] = {
      {" /api/attachment/tool/s1/c1/out.bin ", "http://127.0.0.1:31600/api/attachment/tool/s1/c1/out.bin"},
      {"/api/attachment/tool/s1/c1/file%20name.png", "http://127.0.0.1:31600/api/attachment/tool/s1/c1/file%20name.png"},
      {"/api/attachment/tool/unknown/c1/out.bin", kSidecarNotRunning},
      {"/api/attachment/tool/starting/c1/out.bin", kSidecarNotRunning},
      {"/api/attachment/tool/gone/c1/out.bin", kSidecarNotRunning},
      // The form is checked before the registry is asked.
      {"/api/attachment/tool/unknown/c1", kInvalidRefPath},
      {"/api/attachment/tool/unknown/a%2Fb/c", kUnsafeRefPath},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ref);
    auto url = resolve_attachment_request(registry, c.ref);
    EXPECT_EQ(url ? *url : url.error(), c.outcome);
  }
}

TEST(ResolveAttachmentRequest, releases_the_registry_lock_after_the_look_up) {
  sidecar::SidecarRegistry registry;
  registry.manager.insert_sidecar_at_generation("s1", 1, session("s1", 31600, SidecarState::healthy));
  ASSERT_TRUE(resolve_attachment_request(registry, "/api/attachment/tool/s1/c1/out.bin"));
  // Another thread can take the lock at once: nothing kept it.
  bool taken = false;
  // A thread that already owns a std::mutex may not call try_lock on it, so the attempt is made
  // from a second thread, which also does the unlocking. The join makes its write to the flag
  // visible before the flag is read.
  std::thread([&] { taken = registry.mutex.try_lock(); if (taken) registry.mutex.unlock(); }).join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace quillop::attachments::attachment_export
