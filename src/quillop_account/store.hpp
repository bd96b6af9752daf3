#pragma once

// The account's credential file, "quillop-account.json" in the credentials folder: the
// refresh token with the signed-in user and its bookkeeping, never the access token. Only the
// locked transactions of the manager change it; the status reads it without the lock, which
// is safe because every write renames a complete temporary over it.
//
// The file is indented JSON in the record's member order, optional members left out when
// absent, nothing after the closing brace; mode 0600 in a 0700 folder.
//
// Plain blocking functions; call them from the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "fs/file_lock.hpp"
#include "json/record.hpp"
#include "quillop_account/types.hpp"
#include "time/instant.hpp"

namespace quillop::quillop_account {

inline constexpr std::string_view kStoreFileName = "quillop-account.json";
inline constexpr std::string_view kStoreStem = "quillop-account";

struct QuillopCredentialStore {
  std::uint32_t schema_version = 1;
  std::uint64_t next_credential_version = 1;
  std::optional<std::string> refresh_token{};
  std::optional<std::uint64_t> credential_version{};
  std::optional<AccountUser> user{};
  std::optional<std::string> verified_at{};
  std::optional<std::string> verification_state{};
  std::optional<AccountError> last_auth_error{};
  bool quarantined = false;
};

json::Record<QuillopCredentialStore> const& json_record(std::type_identity<QuillopCredentialStore>);

namespace store {

// The credentials folder joined with the file name; `internal` "无法确定 Quillop 数据目录"
// without a home folder.
std::expected<std::filesystem::path, AccountError> store_path();
std::filesystem::path lock_path(std::filesystem::path const& store_path);

// The record as the file's text.
std::string to_file_text(QuillopCredentialStore const& record);

// A missing file is a new store. `internal` "无法读取登录凭据" for an unreadable file;
// `store_corrupt` for text that breaks the format ("登录凭据已损坏，请重新登录"), another
// schema version ("登录凭据版本不受支持，请重新登录") or an empty refresh token
// ("登录凭据不完整，请重新登录"). Never changes the file.
std::expected<QuillopCredentialStore, AccountError> read_store(std::filesystem::path const& path);

// As `read_store`, but a damaged file is set aside under its quarantine name (at `now`)
// and a new store given instead.
std::expected<QuillopCredentialStore, AccountError> read_store_for_replacement(std::filesystem::path const& path,
                                                                             time::Instant now);

// Replaces the file whole: the folder made (0700, an existing one tightened), a temporary
// ".<name>.<pid>.<uuid>.tmp" created exclusively with mode 0600, flushed, renamed over the
// file, the folder flushed. Any failure is `internal` "无法写入登录凭据"; the temporary is
// removed then (a failed folder flush comes after the new file is in place).
std::expected<void, AccountError> write_store(std::filesystem::path const& path, QuillopCredentialStore const& record);

// Deletes the file (a missing one is fine); `internal` "无法删除登录凭据".
std::expected<void, AccountError> clear_store(std::filesystem::path const& path);

// An account error as the lock routine's I/O error (its compact JSON as the text), and back:
// busy is `store_busy` "登录凭据正在更新，请稍后重试", an I/O text that reads as an account
// error is that error unchanged, any other `internal` "无法更新登录凭据".
fs::file_lock::FileLockError busy_error(AccountError const& error);
AccountError from_file_lock_error(fs::file_lock::FileLockError const& error);

}  // namespace store
}  // namespace quillop::quillop_account
