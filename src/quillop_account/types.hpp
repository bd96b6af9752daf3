#pragma once

// The account client's own records: the one error of every account operation, the signed-in
// user as the interface and the credential file see it, and the records the interface reads
// (sign-in, sign-out, WeChat and status answers). All are plain values.
//
// JSON forms keep the declared key order; optional members are left out when absent, never
// written as null. `AccountError` is also read back, from the credential file and from the
// text that carries it through the lock routine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.hpp"

namespace quillop::quillop_account {

// In this fixed order; the JSON form of each is its name.
enum class AccountErrorCode {
  auth_required,
  code_expired,
  code_invalid,
  too_many_attempts,
  invalid_credentials,
  account_not_found,
  email_conflict,
  disposable_email,
  weak_password,
  account_suspended,
  session_expired,
  rate_limited,
  payment_unavailable,
  order_already_open,
  quota_not_upgradeable,
  trial_already_claimed,
  trial_device_unavailable,
  trial_disabled,
  trial_not_eligible,
  quota_exceeded,
  network,
  invalid_response,
  store_busy,
  store_corrupt,
  internal,
};

json::Enum<AccountErrorCode> const& json_enum(std::type_identity<AccountErrorCode>);

struct AccountError {
  AccountErrorCode code = AccountErrorCode::internal;
  // Shown to the user: a fixed text of the client, or the service's own message unchanged.
  std::string message;
  // Only on errors made from a non-2xx answer.
  std::optional<std::uint16_t> http_status{};
  std::optional<std::string> server_code{};
  bool retryable = false;

  // A local error: no status, no server code.
  static AccountError local(AccountErrorCode code, std::string_view message, bool retryable = false);

  // {"code","message","httpStatus"?,"serverCode"?,"retryable"}, compact.
  std::string to_json_text() const;
  // The display form: the message alone.
  std::string const& text() const { return message; }

  friend bool operator==(AccountError const&, AccountError const&) = default;
};

json::Record<AccountError> const& json_record(std::type_identity<AccountError>);

// The error from its compact or indented JSON text (only white space after the object), or
// the reader's failure text.
std::expected<AccountError, std::string> account_error_from_json_text(std::string_view text);

// Six texts, none optional; a value the service did not send is empty. Written always with
// all six keys; read with "id" and "email" required and the rest empty when missing.
struct AccountUser {
  std::string id{};
  std::string email{};
  std::string status{};
  std::string created_at{};
  std::string display_name{};
  std::string avatar_url{};

  friend bool operator==(AccountUser const&, AccountUser const&) = default;
};

json::Record<AccountUser> const& json_record(std::type_identity<AccountUser>);

// {"ok":true} and {"ok":true,"revokeFailed":true}.
struct LogoutResult {
  bool ok = true;
  std::optional<bool> revoke_failed{};
};
json::Record<LogoutResult> const& json_record(std::type_identity<LogoutResult>);

// {"user": AccountUser}.
struct SignInResult {
  AccountUser user;
};
json::Record<SignInResult> const& json_record(std::type_identity<SignInResult>);

struct WechatQrSession {
  std::string qrcode_url;
  std::string state;
  std::int64_t expires_in = 0;
};
json::Record<WechatQrSession> const& json_record(std::type_identity<WechatQrSession>);

// {"status":"pending"}, {"status":"expired"} or {"status":"ready","user":AccountUser}.
struct WechatPollResult {
  std::string status;
  std::optional<AccountUser> user{};
};
json::Record<WechatPollResult> const& json_record(std::type_identity<WechatPollResult>);

struct AccountMembership {
  bool free = true;
  std::optional<std::string> plan_code{};
  std::optional<std::string> plan_name{};
  std::optional<std::string> period_end{};
  std::optional<std::string> status{};
};
json::Record<AccountMembership> const& json_record(std::type_identity<AccountMembership>);

struct AccountDeviceSlots {
  std::int64_t quota = 0;
  std::int64_t used = 0;
  std::optional<std::string> plan_code{};
};
json::Record<AccountDeviceSlots> const& json_record(std::type_identity<AccountDeviceSlots>);

struct AccountStatus {
  bool logged_in = false;
  std::optional<AccountUser> user{};
  std::optional<AccountMembership> membership{};
  std::optional<AccountDeviceSlots> device_slots{};
  std::optional<AccountError> last_auth_error{};
  bool password_login_enabled = false;
  std::optional<bool> wechat_enabled{};
};
json::Record<AccountStatus> const& json_record(std::type_identity<AccountStatus>);

}  // namespace quillop::quillop_account
