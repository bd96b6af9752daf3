/*
 * Checks the Grok credential store at its text and file boundaries: how errors and summaries
 * convert to and from JSON, what a read makes of damaged files, what a write leaves on disk, and
 * how lock errors turn into user-facing ones. The store tests build JSON from one sample grant,
 * put it in a scratch directory and go through read_store, write_store_atomic or
 * read_store_for_replacement. Two kinds of read failure matter throughout: store_corrupt, after
 * which a replacement may move the file away, and internal, after which the file must stay.
 * Expected messages and JSON are compared as exact text, so a change in wording, key order or
 * spacing fails here.
 */
#include "grok_auth/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json/json.hpp"

#include <boost/json/parse.hpp>

#include "grok_auth/manager.hpp"
#include "support/scratch.hpp"

namespace quillop::grok_auth {
namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Cases edit this text by position: the lineage member fills the 15 characters from index 1, or 16
// with its comma. Reordering or renaming the first member shifts those edits.
constexpr std::string_view kGrant = R"({"lineage":"s-1","accessToken":"at","refreshToken":"rt","tokenType":"Bearer",)"
                                    R"("issuedAt":10,"credentialVersion":3,"endpoints":{"authorizationEndpoint":"https://auth.x.ai/a",)"
                                    R"("tokenEndpoint":"https://auth.x.ai/t"}})";

// The extra text lands after the grant inside the outer object, so it must begin with a comma. The
// schema number sits at index 17 of the result, which the "schema 2" case overwrites.
std::string with_grant(std::string_view grant, std::string_view extra = "") {
  return std::string(R"({"schemaVersion":1,"nextCredentialVersion":4,"grant":)") + std::string(grant) +
         std::string(extra) + "}";
}

TEST(GrokRecords, errors_and_summaries_read_and_write_in_their_forms) {
  // make leaves out the HTTP status and writes retryable as false; http carries both through to
  // the text.
  auto busy = GrokAuthError::make(GrokAuthErrorCode::store_busy, "Grok 登录凭据正在更新，请稍后重试");
  EXPECT_EQ(busy.to_json_text(), R"({"code":"store_busy","message":"Grok 登录凭据正在更新，请稍后重试","retryable":false})");
  auto limited = GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "多", true);
  EXPECT_EQ(limited.to_json_text(), R"({"code":"rate_limited","message":"多","httpStatus":429,"retryable":true})");

  struct Case {
    std::string_view text;
    bool readable;
    std::string_view written;
  };
  // The object form may omit httpStatus and retryable, but the array form is positional and needs
  // its third slot, if only as null: two elements are refused, three are read. The status limit is
  // tested at 65536, one past what 16 bits hold. Unknown keys are ignored, while a repeated key is
  // refused.
  Case const cases[] = {
      {R"({"code":"network","message":"m"})", true, R"({"code":"network","message":"m","retryable":false})"},
      {R"({"code":"network","message":"m","httpStatus":null,"extra":1})", true,
       R"({"code":"network","message":"m","retryable":false})"},
      {R"(["network","m",503])", true, R"({"code":"network","message":"m","httpStatus":503,"retryable":false})"},
      {R"(["network","m",null,true])", true, R"({"code":"network","message":"m","retryable":true})"},
      {R"({"code":{"internal":null},"message":"m"})", true, R"({"code":"internal","message":"m","retryable":false})"},
      {R"(["network","m"])", false, ""},
      {R"({"code":"Network","message":"m"})", false, ""},
      {R"({"code":"network"})", false, ""},
      {R"({"code":"network","message":"m","httpStatus":65536})", false, ""},
      {R"({"code":"network","message":"m","httpStatus":-1})", false, ""},
      {R"({"code":"network","message":"m","retryable":"yes"})", false, ""},
      {R"({"code":"network","message":"m","message":"n"})", false, ""},
  };
  for (auto const& c : cases) {
    auto read = grok_auth_error_from_json_text(c.text);
    ASSERT_EQ(read.has_value(), c.readable) << c.text;
    if (read) {
      EXPECT_EQ(read->to_json_text(), c.written) << c.text;
    }
  }

  EXPECT_EQ(json::to_text(GrokAccountSummary{.display_name = "n"}), R"({"displayName":"n"})");
  EXPECT_EQ(json::to_text(GrokAccountSummary{}), "{}");
  // Positional again: the null fills the slot before the display name, and an array with just one
  // element is too short to read.
  auto from_array = json::from_text<GrokAccountSummary>(R"([null,"n"])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, (GrokAccountSummary{.display_name = "n"}));
  EXPECT_FALSE(json::from_text<GrokAccountSummary>(R"(["e"])"));
}

TEST(GrokStore, reads_each_damage_as_its_error_and_never_touches_the_file) {
  ScratchDir dir;
  auto const path = dir / "grok-oauth.json";
  auto missing = store::read_store(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, GrokCredentialStore{});
  EXPECT_FALSE(std::filesystem::exists(path));

  constexpr std::string_view kCorrupt = "Grok 登录凭据已损坏，请重新登录";
  constexpr std::string_view kUnsupported = "Grok 登录凭据版本不受支持，请重新登录";
  constexpr std::string_view kIncomplete = "Grok 登录凭据不完整，请重新登录";
  // Swaps the four characters of the quoted token, quotes included, for a string of three spaces.
  // The JSON stays well formed, so the token's content is what gets refused.
  std::string const blank_access(with_grant(std::string(kGrant).replace(kGrant.find(R"("at")"), 4, R"("   ")")));
  struct Case {
    std::string name;
    std::string text;
    std::string_view message;  // empty: reads
  };
  // Only a well-formed integer other than 1 counts as unsupported. A schema of 1.0, or 4294967296
  // (one past the 32-bit range), is reported as corrupt instead. A blank token gets the
  // "incomplete" message, even when the store is quarantined.
  std::vector<Case> const cases = {
      {"empty", "", kCorrupt},
      {"white space", "  \n", kCorrupt},
      {"trailing text", R"({"schemaVersion":1,"nextCredentialVersion":1} x)", kCorrupt},
      {"byte-order mark", "\xEF\xBB\xBF{\"schemaVersion\":1,\"nextCredentialVersion\":1}", kCorrupt},
      {"schema 2", with_grant(kGrant).replace(17, 1, "2"), kUnsupported},
      {"no schema", R"({"nextCredentialVersion":1})", kCorrupt},
      {"schema in another case", R"({"SchemaVersion":1,"nextCredentialVersion":1})", kCorrupt},
      {"no next version", R"({"schemaVersion":1})", kCorrupt},
      {"schema 1.0", R"({"schemaVersion":1.0,"nextCredentialVersion":1})", kCorrupt},
      {"schema too big", R"({"schemaVersion":4294967296,"nextCredentialVersion":1})", kCorrupt},
      {"duplicate key", R"({"schemaVersion":1,"schemaVersion":1,"nextCredentialVersion":1})", kCorrupt},
      {"array form", R"([1,1])", kCorrupt},
      {"blank access token", blank_access, kIncomplete},
      {"blank token though quarantined", with_grant(std::string(kGrant).replace(kGrant.find(R"("rt")"), 4, R"(" ")"),
                                                   R"(,"quarantined":true)"),
       kIncomplete},
      {"negative expiresIn", with_grant(std::string(kGrant).insert(1, R"("expiresIn":-1,)")), kCorrupt},
      {"null lineage", with_grant(std::string(kGrant).replace(1, 15, R"("lineage":null)")), kCorrupt},
      {"unknown code", with_grant(kGrant, R"(,"lastAuthError":{"code":"nope","message":"m"})"), kCorrupt},
      {"unknown keys and nulls", with_grant(kGrant, R"(,"account":null,"lastAuthError":null,"x":{"y":1})"), ""},
  };
  for (auto const& c : cases) {
    write_file(path, c.text);
    auto read = store::read_store(path);
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().code, GrokAuthErrorCode::store_corrupt) << c.name;
      EXPECT_EQ(read.error().message, c.message) << c.name;
    }
    // Checked after successful and failed reads alike: reading neither repairs, rewrites nor moves
    // the file.
    EXPECT_EQ(read_file(path), c.text) << c.name;
  }

  // The byte FF cannot occur in UTF-8. This gives internal rather than store_corrupt, and that
  // code is what keeps the replacement read below from setting the file aside.
  write_file(path, "{\"schemaVersion\":1,\"x\":\"\xFF\"}");
  auto invalid_utf8 = store::read_store(path);
  ASSERT_FALSE(invalid_utf8);
  EXPECT_EQ(invalid_utf8.error().code, GrokAuthErrorCode::internal);
  EXPECT_EQ(invalid_utf8.error().message, "无法读取 Grok 登录凭据");
  // Not damage: kept for whoever can read it.
  auto replacement = read_store_for_replacement(path, time::Instant{});
  ASSERT_FALSE(replacement);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(GrokStore, writes_the_tabled_text_privately_and_reads_it_back) {
  ScratchDir dir;
  // Neither parent directory exists yet, so the write has to create both.
  auto const path = dir / "data" / "credentials" / "grok-oauth.json";
  ASSERT_TRUE(store::write_store_atomic(path, GrokCredentialStore{}));
  EXPECT_EQ(read_file(path), "{\n  \"schemaVersion\": 1,\n  \"nextCredentialVersion\": 1,\n  \"quarantined\": false\n}");

  // Drops the lineage member with its comma. A missing lineage reads as an empty string, unlike a
  // null one, which is corrupt. The loose modes set next make the later permission checks prove
  // that a rewrite tightens an existing file and folder.
  write_file(path, with_grant(std::string(kGrant).replace(1, 16, ""), R"(,"lastAuthError":{"code":"network","message":"网"},"account":{})"));
  ::chmod(path.c_str(), 0644);
  ::chmod(path.parent_path().c_str(), 0755);
  auto read = store::read_store(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->grant->lineage, "");
  ASSERT_TRUE(store::write_store_atomic(path, *read));
  auto const text = read_file(path);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"lineage\": \"\""), std::string::npos);
  // An empty account object is kept and written back, distinct from an absent one.
  EXPECT_NE(text.find("\"account\": {}"), std::string::npos);
  EXPECT_NE(text.find("\"message\": \"网\""), std::string::npos);
  // A missing grant would give npos, the largest value, and fail this comparison too.
  EXPECT_LT(text.find("\"grant\""), text.find("\"account\""));
  auto again = store::read_store(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);

  struct stat file {}, folder {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  for (auto const& entry : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().filename(), "grok-oauth.json") << "a temporary was left behind";
}

TEST(GrokStore, a_damaged_file_is_set_aside_for_a_replacement) {
  ScratchDir dir;
  auto const path = dir / "grok-oauth.json";
  // 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC, the stamp expected in the set-aside file's
  // name.
  auto const now = time::Instant(std::chrono::seconds(1'700'000'000));
  write_file(path, "{broken");
  auto replacement = read_store_for_replacement(path, now);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(*replacement, GrokCredentialStore{});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(dir / "grok-oauth.corrupt-20231114221320.json"), "{broken");
  // The file has already been moved, so this call finds nothing at the path and must simply
  // return.
  store::quarantine_corrupt_store(path, now);  // missing: nothing
}

TEST(GrokLockErrors, a_locked_steps_error_comes_back_unchanged_and_others_map_to_fixed_texts) {
  auto const original = GrokAuthError::http(GrokAuthErrorCode::network, 503, "Grok 登录服务暂时不可用", true);
  // The status 503 and the retryable flag must survive the trip through the lock's error type;
  // rebuilding the error from its code would lose them.
  EXPECT_EQ(from_file_lock_error(lock_io_error(original)), original);
  // The lock path and the 45-second wait do not reach the message, and neither does the join
  // error's text below.
  auto busy = from_file_lock_error(fs::file_lock::FileLockError::busy("/x.lock", std::chrono::seconds(45)));
  EXPECT_EQ(busy, GrokAuthError::make(GrokAuthErrorCode::store_busy, "Grok 登录凭据正在更新，请稍后重试"));
  auto join = from_file_lock_error(fs::file_lock::FileLockError::io("file-lock join error: boom"));
  EXPECT_EQ(join, GrokAuthError::make(GrokAuthErrorCode::internal, "无法更新 Grok 登录凭据"));
}

}  // namespace
}  // namespace quillop::grok_auth
