#include "quillop_account/types.hpp"

#include <utility>

#include "json/json.hpp"

namespace quillop::quillop_account {

json::Enum<AccountErrorCode> const& json_enum(std::type_identity<AccountErrorCode>) {
  using enum AccountErrorCode;
  static json::Enum<AccountErrorCode> const description(
      "AccountErrorCode", {
                              {auth_required, "auth_required"},
                              {code_expired, "code_expired"},
                              {code_invalid, "code_invalid"},
                              {too_many_attempts, "too_many_attempts"},
                              {invalid_credentials, "invalid_credentials"},
                              {account_not_found, "account_not_found"},
                              {email_conflict, "email_conflict"},
                              {disposable_email, "disposable_email"},
                              {weak_password, "weak_password"},
                              {account_suspended, "account_suspended"},
                              {session_expired, "session_expired"},
                              {rate_limited, "rate_limited"},
                              {payment_unavailable, "payment_unavailable"},
                              {order_already_open, "order_already_open"},
                              {quota_not_upgradeable, "quota_not_upgradeable"},
                              {trial_already_claimed, "trial_already_claimed"},
                              {trial_device_unavailable, "trial_device_unavailable"},
                              {trial_disabled, "trial_disabled"},
                              {trial_not_eligible, "trial_not_eligible"},
                              {quota_exceeded, "quota_exceeded"},
                              {network, "network"},
                              {invalid_response, "invalid_response"},
                              {store_busy, "store_busy"},
                              {store_corrupt, "store_corrupt"},
                              {internal, "internal"},
                          });
  return description;
}

AccountError AccountError::local(AccountErrorCode code, std::string_view message, bool retryable) {
  return AccountError{.code = code, .message = std::string(message), .retryable = retryable};
}

std::string AccountError::to_json_text() const { return json::to_text(*this); }

json::Record<AccountError> const& json_record(std::type_identity<AccountError>) {
  static auto const record = json::Record<AccountError>("AccountError")
                                 .required("code", &AccountError::code)
                                 .required("message", &AccountError::message)
                                 .optional("httpStatus", &AccountError::http_status)
                                 .optional("serverCode", &AccountError::server_code)
                                 .defaulted("retryable", &AccountError::retryable)
                                 .objects_only();
  return record;
}

std::expected<AccountError, std::string> account_error_from_json_text(std::string_view text) {
  auto read = json::from_text<AccountError>(text);
  if (!read) return std::unexpected(read.error().render(json::Rendering::message_only));
  return std::move(*read);
}

json::Record<AccountUser> const& json_record(std::type_identity<AccountUser>) {
  static auto const record = json::Record<AccountUser>("AccountUser")
                                 .required("id", &AccountUser::id)
                                 .required("email", &AccountUser::email)
                                 .defaulted("status", &AccountUser::status)
                                 .defaulted("createdAt", &AccountUser::created_at)
                                 .defaulted("displayName", &AccountUser::display_name)
                                 .defaulted("avatarUrl", &AccountUser::avatar_url)
                                 .objects_only();
  return record;
}

json::Record<LogoutResult> const& json_record(std::type_identity<LogoutResult>) {
  static auto const record = json::Record<LogoutResult>("LogoutResult")
                                 .required("ok", &LogoutResult::ok)
                                 .optional("revokeFailed", &LogoutResult::revoke_failed);
  return record;
}

json::Record<SignInResult> const& json_record(std::type_identity<SignInResult>) {
  static auto const record = json::Record<SignInResult>("SignInResult").required("user", &SignInResult::user);
  return record;
}

json::Record<WechatQrSession> const& json_record(std::type_identity<WechatQrSession>) {
  static auto const record = json::Record<WechatQrSession>("WechatQrSession")
                                 .required("qrcodeUrl", &WechatQrSession::qrcode_url)
                                 .required("state", &WechatQrSession::state)
                                 .required("expiresIn", &WechatQrSession::expires_in);
  return record;
}

json::Record<WechatPollResult> const& json_record(std::type_identity<WechatPollResult>) {
  static auto const record = json::Record<WechatPollResult>("WechatPollResult")
                                 .required("status", &WechatPollResult::status)
                                 .optional("user", &WechatPollResult::user);
  return record;
}

json::Record<AccountMembership> const& json_record(std::type_identity<AccountMembership>) {
  static auto const record = json::Record<AccountMembership>("AccountMembership")
                                 .required("free", &AccountMembership::free)
                                 .optional("planCode", &AccountMembership::plan_code)
                                 .optional("planName", &AccountMembership::plan_name)
                                 .optional("periodEnd", &AccountMembership::period_end)
                                 .optional("status", &AccountMembership::status);
  return record;
}

json::Record<AccountDeviceSlots> const& json_record(std::type_identity<AccountDeviceSlots>) {
  static auto const record = json::Record<AccountDeviceSlots>("AccountDeviceSlots")
                                 .required("quota", &AccountDeviceSlots::quota)
                                 .required("used", &AccountDeviceSlots::used)
                                 .optional("planCode", &AccountDeviceSlots::plan_code);
  return record;
}

json::Record<AccountStatus> const& json_record(std::type_identity<AccountStatus>) {
  static auto const record = json::Record<AccountStatus>("AccountStatus")
                                 .required("loggedIn", &AccountStatus::logged_in)
                                 .optional("user", &AccountStatus::user)
                                 .optional("membership", &AccountStatus::membership)
                                 .optional("deviceSlots", &AccountStatus::device_slots)
                                 .optional("lastAuthError", &AccountStatus::last_auth_error)
                                 .required("passwordLoginEnabled", &AccountStatus::password_login_enabled)
                                 .optional("wechatEnabled", &AccountStatus::wechat_enabled);
  return record;
}

}  // namespace quillop::quillop_account
