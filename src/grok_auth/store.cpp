#include "grok_auth/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fs/credential_file.hpp"
#include "fs/file_io.hpp"
#include "fs/private_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "text/white_space.hpp"
#include "time/uuid.hpp"

namespace quillop::grok_auth {

json::Record<ValidatedOauthEndpoints> const& json_record(std::type_identity<ValidatedOauthEndpoints>) {
  using E = ValidatedOauthEndpoints;
  static auto const record = json::Record<E>("ValidatedOauthEndpoints")
                                 .required("authorizationEndpoint", &E::authorization_endpoint)
                                 .required("tokenEndpoint", &E::token_endpoint)
                                 .objects_only();
  return record;
}

json::Record<GrokGrant> const& json_record(std::type_identity<GrokGrant>) {
  using G = GrokGrant;
  static auto const record = json::Record<G>("GrokGrant")
                                 .defaulted("lineage", &G::lineage)
                                 .required("accessToken", &G::access_token)
                                 .required("refreshToken", &G::refresh_token)
                                 .optional("idToken", &G::id_token)
                                 .required("tokenType", &G::token_type)
                                 .required("issuedAt", &G::issued_at)
                                 .optional("expiresAt", &G::expires_at)
                                 .optional("expiresIn", &G::expires_in)
                                 .required("credentialVersion", &G::credential_version)
                                 .optional("lastRefreshAt", &G::last_refresh_at)
                                 .required("endpoints", &G::endpoints)
                                 .objects_only();
  return record;
}

json::Record<GrokCredentialStore> const& json_record(std::type_identity<GrokCredentialStore>) {
  using S = GrokCredentialStore;
  static auto const record = json::Record<S>("GrokCredentialStore")
                                 .required("schemaVersion", &S::schema_version)
                                 .required("nextCredentialVersion", &S::next_credential_version)
                                 .optional("grant", &S::grant)
                                 .optional("account", &S::account)
                                 .optional("verifiedAt", &S::verified_at)
                                 .optional("verificationState", &S::verification_state)
                                 .optional("lastAuthError", &S::last_auth_error)
                                 .defaulted("quarantined", &S::quarantined)
                                 .objects_only();
  return record;
}

namespace store {

namespace {

constexpr std::string_view kNoDataFolder = "Cannot determine Quillop data directory";
constexpr std::string_view kReadFailed = "无法读取 Grok 登录凭据";
constexpr std::string_view kCorrupt = "Grok 登录凭据已损坏，请重新登录";
constexpr std::string_view kUnsupported = "Grok 登录凭据版本不受支持，请重新登录";
constexpr std::string_view kIncomplete = "Grok 登录凭据不完整，请重新登录";
constexpr std::string_view kInvalidPath = "Invalid Grok credential path";
constexpr std::string_view kFolderFailed = "无法创建 Grok 凭据目录";
constexpr std::string_view kWriteFailed = "无法写入 Grok 登录凭据";
constexpr std::string_view kSyncFailed = "无法同步 Grok 登录凭据";
constexpr std::string_view kReplaceFailed = "无法替换 Grok 登录凭据";
constexpr std::string_view kSyncFolderFailed = "无法同步 Grok 凭据目录";

GrokAuthError internal(std::string_view message) { return GrokAuthError::make(GrokAuthErrorCode::internal, message); }
GrokAuthError corrupt(std::string_view message) {
  return GrokAuthError::make(GrokAuthErrorCode::store_corrupt, message);
}

std::string_view write_step_text(fs::WriteStep step) {
  switch (step) {
    case fs::WriteStep::create_temporary:
    case fs::WriteStep::write_temporary: return kWriteFailed;
    case fs::WriteStep::sync_temporary: return kSyncFailed;
    case fs::WriteStep::replace: return kReplaceFailed;
    case fs::WriteStep::open_folder:
    case fs::WriteStep::sync_folder: return kSyncFolderFailed;
  }
  return kWriteFailed;
}

}  // namespace

std::expected<std::filesystem::path, GrokAuthError> auth_store_path() {
  auto folder = fs::credential_file::credentials_dir();
  if (!folder) return std::unexpected(internal(kNoDataFolder));
  return *folder / kStoreFileName;
}

std::filesystem::path auth_lock_path(std::filesystem::path const& store_path) {
  return fs::credential_file::lock_path_for(store_path);
}

std::string to_file_text(GrokCredentialStore const& record) { return json::to_text(record, json::Layout::pretty); }

std::expected<GrokCredentialStore, GrokAuthError> read_store(std::filesystem::path const& path) {
  auto raw = fs::credential_file::read_raw(path);
  if (!raw) return std::unexpected(internal(kReadFailed));
  if (!*raw) return GrokCredentialStore{};
  return store_from_text(**raw);
}

std::expected<GrokCredentialStore, GrokAuthError> store_from_text(std::string_view text) {
  auto record = json::from_text<GrokCredentialStore>(text);
  if (!record) return std::unexpected(corrupt(kCorrupt));
  if (record->schema_version != 1) return std::unexpected(corrupt(kUnsupported));
  if (record->grant && (text::is_blank(record->grant->access_token) || text::is_blank(record->grant->refresh_token)))
    return std::unexpected(corrupt(kIncomplete));
  return std::move(*record);
}

std::expected<void, GrokAuthError> write_store_atomic(std::filesystem::path const& path,
                                                      GrokCredentialStore const& record) {
  auto const folder = path.parent_path();
  if (folder.empty() || path.filename().empty()) return std::unexpected(internal(kInvalidPath));
  // Private before the grant goes in: another user must not list or replace the file.
  if (!fs::make_private_folder(folder)) return std::unexpected(internal(kFolderFailed));
  std::string const temporary =
      fmt::format(".{}.{}.{}.tmp", kStoreStem, ::getpid(), time::Uuid::random_v4().to_string());
  auto written = fs::write_file_atomically(path, to_file_text(record),
                                           fs::WriteOptions{.durability = fs::Durability::file,
                                                            .mode = 0600,
                                                            .mode_rule = fs::ModeRule::exact,
                                                            .temporary_name = temporary});
  if (!written) return std::unexpected(internal(write_step_text(written.error().step)));
  if (::chmod(path.c_str(), 0600) != 0) {
    auto const error = std::error_code(errno, std::generic_category());
    log::unified_log(log::LogLevel::warn, fmt::format("[grok-auth] failed to harden credential permissions path={} error={}",
                                                      path.string(), error.message()));
  }
  if (!fs::credential_file::fsync_parent(folder)) return std::unexpected(internal(kSyncFolderFailed));
  return {};
}

void quarantine_corrupt_store(std::filesystem::path const& path, time::Instant now) {
  (void)fs::credential_file::quarantine_corrupt(path, kStoreStem, now);
}

}  // namespace store
}  // namespace quillop::grok_auth
