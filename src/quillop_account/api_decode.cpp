#include "quillop_account/api_decode.hpp"

#include <array>
#include <utility>

#include <boost/json/object.hpp>

#include "text/base64.hpp"

namespace quillop::quillop_account::api_decode {

namespace {

struct ServerCode {
  std::string_view name;
  AccountErrorCode code;
};

constexpr std::array<ServerCode, 24> kServerCodes{{
    {"code_expired", AccountErrorCode::code_expired},
    {"code_invalid", AccountErrorCode::code_invalid},
    {"too_many_attempts", AccountErrorCode::too_many_attempts},
    {"invalid_credentials", AccountErrorCode::invalid_credentials},
    {"account_not_found", AccountErrorCode::account_not_found},
    {"email_conflict", AccountErrorCode::email_conflict},
    {"disposable_email", AccountErrorCode::disposable_email},
    {"weak_password", AccountErrorCode::weak_password},
    {"account_suspended", AccountErrorCode::account_suspended},
    {"forbidden", AccountErrorCode::account_suspended},
    {"unauthorized", AccountErrorCode::session_expired},
    {"token_expired", AccountErrorCode::session_expired},
    {"invalid_token", AccountErrorCode::session_expired},
    {"too_many_requests", AccountErrorCode::rate_limited},
    {"plan_not_found", AccountErrorCode::payment_unavailable},
    {"plan_not_purchasable", AccountErrorCode::payment_unavailable},
    {"payment_channel_error", AccountErrorCode::payment_unavailable},
    {"order_already_open", AccountErrorCode::order_already_open},
    {"quota_not_upgradeable", AccountErrorCode::quota_not_upgradeable},
    {"trial_already_claimed", AccountErrorCode::trial_already_claimed},
    {"trial_device_unavailable", AccountErrorCode::trial_device_unavailable},
    {"trial_disabled", AccountErrorCode::trial_disabled},
    {"trial_not_eligible", AccountErrorCode::trial_not_eligible},
    {"quota_exceeded", AccountErrorCode::quota_exceeded},
}};

AccountErrorCode code_by_status(unsigned status) {
  if (status == 401 || status == 403) return AccountErrorCode::session_expired;
  if (status == 429) return AccountErrorCode::rate_limited;
  if (status >= 500) return AccountErrorCode::network;
  return AccountErrorCode::internal;
}

}  // namespace

AccountError unreadable_answer() { return AccountError::local(AccountErrorCode::invalid_response, kUnreadableAnswer); }

AccountError error_from_answer(unsigned status, std::string_view body) {
  AccountError error{.code = code_by_status(status),
                     .message = std::string(kServiceErrorMessage),
                     .http_status = static_cast<std::uint16_t>(status),
                     .retryable = status == 429 || status >= 500};
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return error;
  auto const* envelope = parsed->as_object().if_contains("error");
  if (envelope == nullptr || !envelope->is_object()) return error;
  auto const& fields = envelope->as_object();
  if (auto const* code = fields.if_contains("code"); code != nullptr && code->is_string())
    error.server_code = std::string(code->as_string());
  if (auto const* message = fields.if_contains("message"); message != nullptr && message->is_string())
    error.message = std::string(message->as_string());
  if (error.server_code) {
    for (auto const& known : kServerCodes)
      if (known.name == *error.server_code) error.code = known.code;
  }
  return error;
}

std::expected<ApiBody, AccountError> decode_response(unsigned status, std::optional<std::string_view> body) {
  std::string_view const text = body.value_or(std::string_view());
  if (status < 200 || status > 299) return std::unexpected(error_from_answer(status, text));
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(unreadable_answer());
  return ApiBody{.text = std::string(text), .value = std::move(*parsed)};
}

std::optional<wire::AccessTokenClaims> decode_access_token(std::string_view token) {
  auto const first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto piece = token.substr(first + 1);
  piece = piece.substr(0, piece.find('.'));
  while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
  auto bytes = text::base64url_decode_unpadded(piece);
  if (!bytes) return std::nullopt;
  auto claims = json::from_text<wire::AccessTokenClaims>(*bytes);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

}  // namespace quillop::quillop_account::api_decode
