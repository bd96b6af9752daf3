// The attachment rules that need no peer: object keys, download URLs against the store's host
// suffix, display names, and where the workspace of a remote turn comes from.
#include "device_link/media.hpp"
#include "device_link/turns.hpp"

#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::device_link::media_test {
namespace {

using boost::json::object;

// A key passes when it begins with the exact, case-sensitive prefix, continues with non-empty
// segments of allowed ASCII characters, has no segment equal to "." or "..", and is at most 128
// bytes long. The prefix counts towards that length: it takes 14 bytes, so 114 more reach the
// limit and 115 exceed it.
TEST(DeviceLinkMedia, object_keys_need_the_prefix_and_clean_segments) {
  struct Case {
    std::string key;
    bool safe;
  };
  std::vector<Case> const cases = {
      {"qp-oss-attach/", false},                        // only the prefix
      {"qp-oss-attach/a", true},
      {"qp-oss-attach/u-1/A.b_c~9", true},              // every allowed character
      {"qp-oss-attach/u1//k", false},                    // an empty segment
      {"qp-oss-attach/u1/", false},                      // a trailing "/"
      {"qp-oss-attach/./k", false},
      {"qp-oss-attach/../k", false},
      {"qp-oss-attach/..", false},
      {"qp-oss-attach/...", true},                       // three dots are a name
      {"qp-oss-attach/k%2F", false},
      {"qp-oss-attach/k k", false},
      {"qp-oss-attach/k\\x", false},
      {"qp-oss-attach/\xe4\xb8\xad", false},             // not ASCII
      {"QP-oss-attach/k", false},
      {"qp-oss-attachk/x", false},
      {"/qp-oss-attach/k", false},
      {"", false},
      {"qp-oss-attach/" + std::string(114, 'a'), true},  // 128 bytes
      {"qp-oss-attach/" + std::string(115, 'a'), false}, // 129 bytes
  };
  // The size is printed because the two length cases look alike in a failure message.
  for (auto const& c : cases) EXPECT_EQ(media::is_safe_object_key(c.key), c.safe) << c.key << " (" << c.key.size() << ")";
}

// The suffix must end the host, not just occur in it, so a further domain after it fails, as does
// a trailing dot. User info is refused, and so is a port other than 443, even when the host itself
// would pass. The scheme must be lower case although the host may be in either case.
TEST(DeviceLinkMedia, download_urls_must_name_a_bucket_host_of_the_store_over_https) {
  std::string const suffix = ".store.test";
  struct Case {
    std::string url;
    bool allowed;
  };
  // The "oss" rows turn on what is left once the 11-byte suffix is taken off: oss.store.test
  // leaves "oss", too short to hold "oss.", while oss.a.store.test leaves "oss.a", which does.
  std::vector<Case> const cases = {
      {"https://bucket.oss-x.store.test/qp-oss-attach/k", true},
      {"https://bucket.oss-x.store.test:443/qp-oss-attach/k", true},
      {"https://bucket.oss-x.store.test", true},
      {"https://bucket.oss-x.store.test?sig=1", true},
      {"https://bucket.oss-x.store.test#f", true},
      {"https://BUCKET.OSS-X.Store.Test/k", true},        // letters compared in lower case
      {"https://oss.store.test/k", false},                // "oss." needs 4 bytes before the suffix
      {"https://oss.a.store.test/k", true},
      {"https://a.b.oss.store.test/k", true},
      {"https://bucket.store.test/k", false},             // no ".oss" before the suffix
      {"https://ossbucket.store.test/k", false},
      {"http://bucket.oss-x.store.test/k", false},
      {"HTTPS://bucket.oss-x.store.test/k", false},
      {"https://", false},
      {"https://user@bucket.oss-x.store.test/k", false},
      {"https://user:pw@bucket.oss-x.store.test/k", false},
      {"https://bucket.oss-x.store.test:8443/k", false},
      {"https://bucket.oss-x.store.test:/k", false},
      {"https://bucket.oss-x.store.test:443:443/k", false},
      {"https://bucket_1.oss-x.store.test/k", false},
      {"https://bucket..oss-x.store.test/k", false},
      {"https://.bucket.oss-x.store.test/k", false},
      {"https://bucket.oss-x.store.test./k", false},
      {"https://bucket.oss-x.store.test.evil.test/k", false},
      {"https://bucket.oss-xstore.test/k", false},        // the suffix's own "." is needed
      {"https://bucket.oss-x.other.test/k", false},
      {"https:///k", false},
  };
  for (auto const& c : cases) EXPECT_EQ(media::is_allowed_download_url(c.url, suffix), c.allowed) << c.url;
  // Until the store's suffix is named, nothing is allowed.
  EXPECT_FALSE(media::is_allowed_download_url("https://bucket.oss-x.store.test/k", ""));
}

// Unset, empty, blank and dotless settings all end as the empty suffix, with which no download URL
// is allowed, so a bad setting closes downloads instead of widening them.
TEST(DeviceLinkMedia, the_suffix_setting_is_trimmed_lowered_and_must_begin_with_a_dot) {
  // Created before the loop so that the count at the end covers all five cases.
  test_support::LogCapture log;
  struct Case {
    char const* raw;  // nullptr: unset
    std::string suffix;
  };
  std::vector<Case> const cases = {
      {nullptr, ""}, {"", ""}, {"  ", ""}, {" .Store.Test ", ".store.test"}, {"store.test", ""},
  };
  for (auto const& c : cases) {
    // A null `raw` has to become nullopt here, since building a std::string from a null pointer is
    // undefined; the message below guards its stream for the same reason.
    test_support::ScopedVariable variable(
        "QUILLOP_OBJECT_STORE_HOST_SUFFIX", c.raw ? std::optional<std::string>(c.raw) : std::nullopt);
    EXPECT_EQ(media::host_suffix_from_environment(), c.suffix) << (c.raw ? c.raw : "(unset)");
  }
  // The warning quotes the rejected value, and the text is compared literally, so rewording the
  // log line means changing it here too.
  EXPECT_EQ(log.count(log::LogLevel::warn, "[device-link] QUILLOP_OBJECT_STORE_HOST_SUFFIX 须以 \".\" 开头，已忽略：store.test"), 1u);
}

// The extension is what follows the first "/" of the type, kept only when it is 1 to 16 bytes
// long: "image/../../x" gives "../../x", where a cut at the last "/" would give "x". A key with an
// empty last segment, or with no "/" at all, falls back to "attachment".
TEST(DeviceLinkMedia, display_names_are_the_last_segment_and_a_short_type_extension) {
  struct Case {
    char const* key;
    char const* type;
    char const* name;
  };
  std::vector<Case> const cases = {
      {"qp-oss-attach/u1/k7f2", "image/png", "k7f2.png"},
      {"qp-oss-attach/u1/k7f2", "image/svg+xml", "k7f2.svg+xml"},
      {"qp-oss-attach/u1/k7f2", "image/", "k7f2"},
      {"qp-oss-attach/u1/k7f2", "image/abcdefghijklmnop", "k7f2.abcdefghijklmnop"},  // 16 bytes
      {"qp-oss-attach/u1/k7f2", "image/abcdefghijklmnopq", "k7f2"},                  // 17 bytes
      {"qp-oss-attach/u1/k7f2", "imagepng", "k7f2"},
      {"qp-oss-attach/u1/", "image/png", "attachment.png"},
      {"k7f2", "image/png", "attachment.png"},
      // Only metadata: the sidecar never makes a path of it.
      {"qp-oss-attach/u1/k7f2", "image/../../x", "k7f2.../../x"},
  };
  for (auto const& c : cases) EXPECT_EQ(media::attachment_display_name(c.key, c.type), c.name) << c.key << " " << c.type;
}

// Rows without a usable folder drop out before times are compared, so a blank folder with time "9"
// loses to "/b" with time "1". Times compare as text: "2026-01-10" beats "2026-01-02" at the ninth
// byte, yet "9" beats "10". Only a strictly greater time replaces the current choice, which is why
// row order settles ties.
TEST(DeviceLinkTurns, a_new_sessions_workspace_is_the_latest_active_row_with_a_folder) {
  using Rows = std::vector<object>;
  struct Case {
    char const* name;
    Rows rows;
    // nullopt means that no row offered a folder.
    std::optional<std::string> workspace;
  };
  std::vector<Case> const cases = {
      {"no rows", {}, std::nullopt},
      {"no usable folder",
       {object{{"agentDir", "  "}, {"lastActiveAt", "9"}}, object{{"agentDir", 5}}, object{{"lastActiveAt", "9"}}},
       std::nullopt},
      {"the greatest text wins",
       {object{{"agentDir", "/a"}, {"lastActiveAt", "2026-01-02"}}, object{{"agentDir", "/b"}, {"lastActiveAt", "2026-01-10"}}},
       "/b"},
      {"bytes, not numbers", {object{{"agentDir", "/a"}, {"lastActiveAt", "9"}}, object{{"agentDir", "/b"}, {"lastActiveAt", "10"}}}, "/a"},
      {"a tie keeps the first",
       {object{{"agentDir", "/a"}, {"lastActiveAt", "5"}}, object{{"agentDir", "/b"}, {"lastActiveAt", "5"}}},
       "/a"},
      {"missing or non-text times count as empty",
       {object{{"agentDir", "/a"}}, object{{"agentDir", "/b"}, {"lastActiveAt", 7}}, object{{"agentDir", "/c"}, {"lastActiveAt", ""}}},
       "/a"},
      {"a blank folder never wins",
       {object{{"agentDir", " "}, {"lastActiveAt", "9"}}, object{{"agentDir", "/b"}, {"lastActiveAt", "1"}}},
       "/b"},
      {"the folder as stored", {object{{"agentDir", " /w "}, {"lastActiveAt", "1"}}}, " /w "},
  };
  for (auto const& c : cases) EXPECT_EQ(turns::workspace_hint(c.rows), c.workspace) << c.name;
}

// Unlike `workspace_hint`, this lookup does not skip a blank folder to try a later row of the same
// session: s1 yields nothing although its second row has "/later".
TEST(DeviceLinkTurns, a_sessions_workspace_is_its_first_rows_folder) {
  std::vector<object> const rows = {
      object{{"id", "s1"}, {"agentDir", " "}},  object{{"id", "s1"}, {"agentDir", "/later"}},
      object{{"id", "s2"}, {"agentDir", "/w2 "}}, object{{"id", 3}, {"agentDir", "/num"}},
      object{{"id", "s4"}},
  };
  EXPECT_EQ(turns::workspace_of(rows, "s1"), std::nullopt) << "the first matching row decides";
  // Trimming only decides whether a folder is blank; the stored text comes back with its trailing
  // space.
  EXPECT_EQ(turns::workspace_of(rows, "s2"), "/w2 ");
  // The row's id is the number 3, which does not match the text "3".
  EXPECT_EQ(turns::workspace_of(rows, "3"), std::nullopt);
  EXPECT_EQ(turns::workspace_of(rows, "s4"), std::nullopt);
  EXPECT_EQ(turns::workspace_of(rows, "nobody"), std::nullopt);
}

// The 48 characters are the 12 of "device-link-" plus the 36 of a UUID in its hyphenated text
// form.
TEST(DeviceLinkTurns, temporary_owners_are_fresh_tab_owners_of_48_characters) {
  auto const first = turns::temporary_owner();
  auto const second = turns::temporary_owner();
  EXPECT_EQ(first.kind, sidecar::SidecarOwner::Kind::tab);
  // Fatal on a mismatch, because the `substr` and the fixed indexes below rely on this length.
  ASSERT_EQ(first.id.size(), 48u);
  EXPECT_TRUE(first.id.starts_with("device-link-"));
  auto const uuid = first.id.substr(12);
  EXPECT_EQ(uuid[8], '-');
  // In the 8-4-4-4-12 layout, hyphens stand at 8 and 13, so index 14 opens the third group, where
  // the version digit is.
  EXPECT_EQ(uuid[14], '4') << "version 4";
  // Upper-case hex digits would fail here.
  for (char c : uuid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << uuid;
  // Two calls in a row must differ, or separate turns could end up sharing one owner.
  EXPECT_NE(first.id, second.id);
}

}  // namespace
}  // namespace quillop::device_link::media_test
