#include "quillop_account/store.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "fs/credential_file.hpp"
#include "fs/file_io.hpp"
#include "fs/private_folder.hpp"
#include "json/json.hpp"
#include "time/uuid.hpp"

namespace quillop::quillop_account {

json::Record<QuillopCredentialStore> const& json_record(std::type_identity<QuillopCredentialStore>) {
  using S = QuillopCredentialStore;
  static auto const record = json::Record<S>("QuillopCredentialStore")
                                 .required("schemaVersion", &S::schema_version)
                                 .required("nextCredentialVersion", &S::next_credential_version)
                                 .optional("refreshToken", &S::refresh_token)
                                 .optional("credentialVersion", &S::credential_version)
                                 .optional("user", &S::user)
                                 .optional("verifiedAt", &S::verified_at)
                                 .optional("verificationState", &S::verification_state)
                                 .optional("lastAuthError", &S::last_auth_error)
                                 .defaulted("quarantined", &S::quarantined)
                                 .objects_only();
  return record;
}

namespace store {

namespace {

constexpr std::string_view kNoDataFolder = "无法确定 Quillop 数据目录";
constexpr std::string_view kCorrupt = "登录凭据已损坏，请重新登录";
constexpr std::string_view kUnsupported = "登录凭据版本不受支持，请重新登录";
constexpr std::string_view kIncomplete = "登录凭据不完整，请重新登录";
constexpr std::string_view kWriteFailed = "无法写入登录凭据";
constexpr std::string_view kBusy = "登录凭据正在更新，请稍后重试";
constexpr std::string_view kUpdateFailed = "无法更新登录凭据";

AccountError internal(std::string_view message) { return AccountError::local(AccountErrorCode::internal, message); }
AccountError corrupt(std::string_view message) {
  return AccountError::local(AccountErrorCode::store_corrupt, message);
}

}  // namespace

std::expected<std::filesystem::path, AccountError> store_path() {
  auto folder = fs::credential_file::credentials_dir();
  if (!folder) return std::unexpected(internal(kNoDataFolder));
  return *folder / kStoreFileName;
}

std::filesystem::path lock_path(std::filesystem::path const& store_path) {
  return fs::credential_file::lock_path_for(store_path);
}

std::string to_file_text(QuillopCredentialStore const& record) { return json::to_text(record, json::Layout::pretty); }

std::expected<QuillopCredentialStore, AccountError> read_store(std::filesystem::path const& path) {
  auto raw = fs::credential_file::read_raw(path);
  if (!raw) return std::unexpected(internal(fs::credential_file::kReadFailed));
  if (!*raw) return QuillopCredentialStore{};
  auto record = json::from_text<QuillopCredentialStore>(**raw);
  if (!record) return std::unexpected(corrupt(kCorrupt));
  if (record->schema_version != 1) return std::unexpected(corrupt(kUnsupported));
  if (record->refresh_token && record->refresh_token->empty()) return std::unexpected(corrupt(kIncomplete));
  return std::move(*record);
}

std::expected<QuillopCredentialStore, AccountError> read_store_for_replacement(std::filesystem::path const& path,
                                                                             time::Instant now) {
  auto record = read_store(path);
  if (!record && record.error().code == AccountErrorCode::store_corrupt) {
    fs::credential_file::quarantine_corrupt(path, kStoreStem, now);
    return QuillopCredentialStore{};
  }
  return record;
}

std::expected<void, AccountError> write_store(std::filesystem::path const& path, QuillopCredentialStore const& record) {
  auto const folder = path.parent_path();
  if (folder.empty()) return std::unexpected(internal(kWriteFailed));
  // Private before anything is written into it: another user must not list or replace the
  // file that holds the session.
  if (!fs::make_private_folder(folder)) return std::unexpected(internal(kWriteFailed));
  auto const file_name = path.filename().string();
  std::string const temporary =
      fmt::format(".{}.{}.{}.tmp", file_name, ::getpid(), time::Uuid::random_v4().to_string());
  auto written = fs::write_file_atomically(path, to_file_text(record),
                                           fs::WriteOptions{.durability = fs::Durability::file,
                                                            .mode = 0600,
                                                            .mode_rule = fs::ModeRule::exact,
                                                            .temporary_name = temporary});
  if (!written) return std::unexpected(internal(kWriteFailed));
  fs::credential_file::harden_permissions(path);
  if (!fs::credential_file::fsync_parent(folder)) return std::unexpected(internal(kWriteFailed));
  return {};
}

std::expected<void, AccountError> clear_store(std::filesystem::path const& path) {
  if (!fs::credential_file::remove_file(path)) return std::unexpected(internal(fs::credential_file::kDeleteFailed));
  return {};
}

fs::file_lock::FileLockError busy_error(AccountError const& error) {
  return fs::file_lock::FileLockError::io(error.to_json_text());
}

AccountError from_file_lock_error(fs::file_lock::FileLockError const& error) {
  if (error.kind() == fs::file_lock::FileLockError::Kind::busy)
    return AccountError::local(AccountErrorCode::store_busy, kBusy);
  if (auto carried = account_error_from_json_text(error.io_error())) return std::move(*carried);
  return internal(kUpdateFailed);
}

}  // namespace store
}  // namespace quillop::quillop_account
