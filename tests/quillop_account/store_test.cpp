/*
 * Exercises the credential file on a real scratch directory by reading, replacing, writing and
 * clearing it, and checks the stamping of a record and the mapping of lock errors. A missing file
 * reads as a fresh start, while a damaged, incomplete or unsupported one is an error with its own
 * message. Stamping changes the record in memory, and the change reaches the disk through a later
 * write_store. Tests that touch the disk create their own ScratchDir, so none depends on files
 * left by another.
 */
#include "quillop_account/store.hpp"

#include "quillop_account/manager.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quillop::quillop_account {
namespace {

using test_support::entries_of;
using test_support::ScratchDir;
using test_support::write_file;

constexpr char kUser[] = R"({"id":"u","email":"e@x"})";

// The failures share the store_corrupt code, so the message is what tells damage, an incomplete
// login and an unsupported schema apart.
TEST(CredentialStore, reads_every_state_and_tells_damaged_files_apart) {
  ScratchDir dir;
  auto const path = dir / "quillop-account.json";
  struct Case {
    char const* name;
    std::optional<std::string> text;  // nothing: no file
    // Nothing means that the read must succeed.
    std::optional<std::string> error;
  };
  // Leading white space is allowed, but a byte-order mark or a second value after the record is
  // not. A null user is accepted, yet a null quarantined counts as damage. A token of three spaces
  // passes, since it is not trimmed before the check for emptiness.
  Case const cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", "登录凭据已损坏，请重新登录"},
      {"byte-order mark", "\xEF\xBB\xBF{\"schemaVersion\":1,\"nextCredentialVersion\":1}", "登录凭据已损坏，请重新登录"},
      {"no schema", "{}", "登录凭据已损坏，请重新登录"},
      {"schema 2", R"({"schemaVersion":2,"nextCredentialVersion":1,"refreshToken":"r"})", "登录凭据版本不受支持，请重新登录"},
      {"next version only", " \n{\"schemaVersion\":1,\"nextCredentialVersion\":7}", std::nullopt},
      {"empty token", R"({"schemaVersion":1,"nextCredentialVersion":1,"refreshToken":""})", "登录凭据不完整，请重新登录"},
      {"blank token", R"({"schemaVersion":1,"nextCredentialVersion":1,"refreshToken":"   "})", std::nullopt},
      {"user null", R"({"schemaVersion":1,"nextCredentialVersion":1,"user":null})", std::nullopt},
      {"user without email", R"({"schemaVersion":1,"nextCredentialVersion":1,"user":{"id":"u"}})", "登录凭据已损坏，请重新登录"},
      {"quarantined null", R"({"schemaVersion":1,"nextCredentialVersion":1,"quarantined":null})", "登录凭据已损坏，请重新登录"},
      {"unknown member", R"({"schemaVersion":1,"nextCredentialVersion":1,"extra":[1]})", std::nullopt},
      {"twice", R"({"schemaVersion":1,"schemaVersion":1,"nextCredentialVersion":1})", "登录凭据已损坏，请重新登录"},
      {"trailing", R"({"schemaVersion":1,"nextCredentialVersion":1} {})", "登录凭据已损坏，请重新登录"},
      {"bad last error", R"({"schemaVersion":1,"nextCredentialVersion":1,"lastAuthError":{"code":"x","message":"m"}})",
       "登录凭据已损坏，请重新登录"},
  };
  for (auto const& c : cases) {
    // Starts from no file, so that the missing case is truly missing. Removing a path that does
    // not exist is not an error.
    std::filesystem::remove(path);
    if (c.text) write_file(path, *c.text);
    auto record = store::read_store(path);
    if (c.error) {
      ASSERT_FALSE(record) << c.name;
      EXPECT_EQ(record.error().message, *c.error) << c.name;
      EXPECT_EQ(record.error().code, AccountErrorCode::store_corrupt) << c.name;
    } else {
      // The streamed part is evaluated only if the expectation fails, so error() is never called
      // on a record that was read.
      EXPECT_TRUE(record) << c.name << ": " << record.error().message;
    }
  }
  write_file(path, R"({"schemaVersion":1,"nextCredentialVersion":7})");
  EXPECT_EQ(store::read_store(path)->next_credential_version, 7u);
}

// Where read_store would return an error, this read renames the file and returns a fresh record.
// The directory then holds just the renamed file, so the fresh record is not on disk yet.
TEST(CredentialStore, replacement_sets_a_damaged_file_aside_and_starts_over) {
  ScratchDir dir;
  auto const path = dir / "quillop-account.json";
  write_file(path, "{}");
  // A fixed instant makes the new name predictable: its suffix is this moment in UTC, from year to
  // second without separators.
  auto const now = time::Instant(std::chrono::milliseconds(1'772'600'767'000));
  auto record = store::read_store_for_replacement(path, now);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->next_credential_version, 1u);
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"quillop-account.corrupt-20260304050607.json"});
}

TEST(CredentialStore, writes_members_in_order_without_absent_ones_privately_and_whole) {
  ScratchDir dir;
  auto const path = dir / "credentials" / "quillop-account.json";
  // The folder exists beforehand with mode 0755, so the check below shows that write_store narrows
  // an existing folder too. The explicit chmod keeps the starting mode independent of the umask.
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0755);
  QuillopCredentialStore record;
  record.verification_state = "session_expired";
  ASSERT_TRUE(store::write_store(path, record));
  // Unset members such as the token are left out, but quarantined is written even when false. The
  // comparison is exact, so the indent and the lack of a final newline count too.
  EXPECT_EQ(test_support::read_file(path),
            "{\n  \"schemaVersion\": 1,\n  \"nextCredentialVersion\": 1,\n  \"verificationState\": \"session_expired\",\n"
            "  \"quarantined\": false\n}");
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(entries_of(path.parent_path()), std::set<std::string>{"quillop-account.json"});

  // The counter is still 1, so the stamp uses version 1 and moves the counter to 2; the reads
  // below find both on disk.
  manager::stamp_credentials(record, "refresh", AccountUser{.id = "u", .email = "e"},
                             std::chrono::milliseconds(1'700'000'000'250));
  ASSERT_TRUE(store::write_store(path, record));
  auto const text = test_support::read_file(path);
  EXPECT_LT(text.find("\"refreshToken\""), text.find("\"credentialVersion\""));
  EXPECT_LT(text.find("\"credentialVersion\""), text.find("\"user\""));
  EXPECT_NE(text.find("\"verifiedAt\": \"2023-11-14T22:13:20.250+00:00\""), std::string::npos);
  EXPECT_EQ(store::read_store(path)->credential_version, 1u);
  EXPECT_EQ(store::read_store(path)->next_credential_version, 2u);

  ASSERT_TRUE(store::clear_store(path));
  // The second call finds no file and must succeed as well, so clearing can be repeated.
  ASSERT_TRUE(store::clear_store(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CredentialStore, a_write_into_a_folder_that_cannot_be_made_fails_plainly) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  // A regular file stands where the parent folder belongs, so creating the folder fails whatever
  // rights the test runs with.
  auto written = store::write_store(dir / "file" / "quillop-account.json", QuillopCredentialStore{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_json_text(), R"({"code":"internal","message":"无法写入登录凭据","retryable":false})");
}

TEST(CredentialStore, stamping_moves_versions_and_clears_the_old_verdict) {
  QuillopCredentialStore record;
  record.next_credential_version = 7;
  record.user = AccountUser{.id = "kept", .email = "k"};
  record.last_auth_error = AccountError::local(AccountErrorCode::network, "n");
  record.verification_state = "session_expired";
  record.quarantined = true;
  // No user is passed, so the stored one must stay. The stamp takes version 7 and raises the
  // counter to 8, and the old error, state and quarantine must not outlive the new token.
  manager::stamp_credentials(record, "r2", std::nullopt, std::chrono::milliseconds(1'700'000'000'000));
  EXPECT_EQ(record.credential_version, 7u);
  EXPECT_EQ(record.next_credential_version, 8u);
  EXPECT_EQ(record.user->id, "kept");
  EXPECT_EQ(record.verified_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(record.verification_state, "ok");
  EXPECT_FALSE(record.last_auth_error);
  EXPECT_FALSE(record.quarantined);
  // At the top of the range the counter stays put; wrapping to 0 would hand out old version
  // numbers again.
  record.next_credential_version = UINT64_MAX;
  manager::stamp_credentials(record, "r3", std::nullopt, std::chrono::milliseconds(0));
  EXPECT_EQ(record.next_credential_version, UINT64_MAX);
}

TEST(CredentialStore, errors_cross_the_lock_routine_unchanged) {
  AccountError const service{.code = AccountErrorCode::session_expired,
                             .message = "过期",
                             .http_status = 401,
                             .server_code = "token_expired",
                             .retryable = true};
  // busy_error packs an account error into the lock's error type and from_file_lock_error unpacks
  // it. The status, server code and retry flag must survive the trip, not just the code and
  // message.
  EXPECT_EQ(store::from_file_lock_error(store::busy_error(service)), service);
  // An error raised by the lock itself is translated instead. Its path and 45 second wait do not
  // show in the message, nor does the system's reason in the case below.
  EXPECT_EQ(store::from_file_lock_error(fs::file_lock::FileLockError::busy("/x.lock", std::chrono::seconds(45))),
            AccountError::local(AccountErrorCode::store_busy, "登录凭据正在更新，请稍后重试"));
  EXPECT_EQ(store::from_file_lock_error(fs::file_lock::FileLockError::io("Permission denied")),
            AccountError::local(AccountErrorCode::internal, "无法更新登录凭据"));
}

}  // namespace
}  // namespace quillop::quillop_account
