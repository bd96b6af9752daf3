#pragma once

// The credential file of the xAI sign-in, "grok-oauth.json" in the credentials folder: the
// one grant, the account it belongs to and what is known of its verification. Every
// read-modify-write runs under the file's lock folder (`auth_lock_path`) on the blocking
// pool; plain reads take no lock, because every write renames a complete temporary over the
// file.
//
// The file is 2-space indented JSON in the records' member order, optional members left out
// when absent, no line feed after the closing brace; mode 0600 in a 0700 folder.
//
// Plain blocking functions; no state, no lock of their own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "grok_auth/types.hpp"
#include "json/record.hpp"
#include "time/instant.hpp"

namespace quillop::grok_auth {

inline constexpr std::string_view kStoreFileName = "grok-oauth.json";
inline constexpr std::string_view kStoreStem = "grok-oauth";

struct ValidatedOauthEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;

  friend bool operator==(ValidatedOauthEndpoints const&, ValidatedOauthEndpoints const&) = default;
};
json::Record<ValidatedOauthEndpoints> const& json_record(std::type_identity<ValidatedOauthEndpoints>);

struct GrokGrant {
  // The id of the device login that stored the grant.
  std::string lineage{};
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token{};
  std::string token_type;
  std::int64_t issued_at = 0;  // Unix seconds
  std::optional<std::int64_t> expires_at{};
  std::optional<std::uint64_t> expires_in{};
  std::uint64_t credential_version = 0;
  std::optional<std::string> last_refresh_at{};
  ValidatedOauthEndpoints endpoints;

  friend bool operator==(GrokGrant const&, GrokGrant const&) = default;
};
json::Record<GrokGrant> const& json_record(std::type_identity<GrokGrant>);

struct GrokCredentialStore {
  std::uint32_t schema_version = 1;
  std::uint64_t next_credential_version = 1;
  std::optional<GrokGrant> grant{};
  std::optional<GrokAccountSummary> account{};
  std::optional<std::string> verified_at{};
  std::optional<std::string> verification_state{};
  std::optional<GrokAuthError> last_auth_error{};
  bool quarantined = false;

  friend bool operator==(GrokCredentialStore const&, GrokCredentialStore const&) = default;
};
json::Record<GrokCredentialStore> const& json_record(std::type_identity<GrokCredentialStore>);

namespace store {

// `$HOME/.quillop/credentials/grok-oauth.json`; `internal` "Cannot determine Quillop data
// directory" without a home folder.
std::expected<std::filesystem::path, GrokAuthError> auth_store_path();
// The store path with ".lock" appended.
std::filesystem::path auth_lock_path(std::filesystem::path const& store_path);

// The record as the file's text.
std::string to_file_text(GrokCredentialStore const& record);

// A missing file is the empty store. `internal` "无法读取 Grok 登录凭据" for an unreadable
// file (invalid UTF-8 included); `store_corrupt` for text that breaks the format
// ("Grok 登录凭据已损坏，请重新登录"), another schema version ("Grok 登录凭据版本不受支持，请重新登录")
// or a grant with a blank token ("Grok 登录凭据不完整，请重新登录"). Never changes the file.
std::expected<GrokCredentialStore, GrokAuthError> read_store(std::filesystem::path const& path);
// The second half of `read_store`: the record a file's UTF-8 text holds (the `store_corrupt`
// errors above).
std::expected<GrokCredentialStore, GrokAuthError> store_from_text(std::string_view text);

// Replaces the file whole: the folder made private (0700, an existing one tightened), the
// temporary ".grok-oauth.<pid>.<uuid>.tmp" created exclusively with mode 0600, written,
// flushed, renamed over the file, the file set to 0600 (a failure only logged), the folder
// flushed. Each failure is `internal` with its step's text; the temporary is removed then.
// A failed folder flush is reported although the file is already replaced.
std::expected<void, GrokAuthError> write_store_atomic(std::filesystem::path const& path,
                                                      GrokCredentialStore const& record);

// Moves the file aside as "grok-oauth.corrupt-<YYYYMMDDHHMMSS>.json" at `now`; silently
// nothing when it is missing or cannot be moved.
void quarantine_corrupt_store(std::filesystem::path const& path, time::Instant now);

}  // namespace store
}  // namespace quillop::grok_auth
