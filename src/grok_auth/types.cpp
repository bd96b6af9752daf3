/*
 * Ties the sign-in's values to their JSON forms and builds and reads its error. The `json_enum`
 * and `json_record` overloads take a `std::type_identity` tag, so an unqualified call finds them
 * through the namespace of the type they describe. Each description is a function-local static:
 * built once at the first call, even with several threads calling, and handed out by reference for
 * the rest of the run. The views nest the account and the error, so a change to either record also
 * changes the views' JSON.
 */
#include "grok_auth/types.hpp"

#include <utility>

#include "json/json.hpp"

namespace quillop::grok_auth {

// The names are listed by hand and the compiler does not check them against the enumerators, so a
// code added to the header needs its pair here too.
json::Enum<GrokAuthErrorCode> const& json_enum(std::type_identity<GrokAuthErrorCode>) {
  using enum GrokAuthErrorCode;
  static json::Enum<GrokAuthErrorCode> const description("GrokAuthErrorCode",
                                                         {
                                                             {auth_required, "auth_required"},
                                                             {entitlement_required, "entitlement_required"},
                                                             {rate_limited, "rate_limited"},
                                                             {network, "network"},
                                                             {invalid_response, "invalid_response"},
                                                             {login_denied, "login_denied"},
                                                             {login_expired, "login_expired"},
                                                             {login_cancelled, "login_cancelled"},
                                                             {login_unavailable, "login_unavailable"},
                                                             {store_busy, "store_busy"},
                                                             {store_corrupt, "store_corrupt"},
                                                             {internal, "internal"},
                                                         });
  return description;
}

// Status and retryable are not named here and so keep their member defaults, an absent status and
// false.
GrokAuthError GrokAuthError::make(GrokAuthErrorCode code, std::string_view message) {
  return GrokAuthError{.code = code, .message = std::string(message)};
}

// The caller decides `retryable`; it is not derived from `status`, so a 503 can be built either
// way.
GrokAuthError GrokAuthError::http(GrokAuthErrorCode code, std::uint16_t status, std::string_view message,
                                  bool retryable) {
  return GrokAuthError{.code = code, .message = std::string(message), .http_status = status, .retryable = retryable};
}

std::string GrokAuthError::to_json_text() const { return json::to_text(*this); }

// The order of these calls is the order of the array form, so moving a line changes how arrays
// already written are read. With this order ["network","no route",null] gives code `network`, no
// status, and `retryable` left at false.
json::Record<GrokAuthError> const& json_record(std::type_identity<GrokAuthError>) {
  // The array form: "code", "message" and "httpStatus" (possibly null) required, "retryable"
  // may be missing.
  static auto const record = json::Record<GrokAuthError>("GrokAuthError")
                                 .required("code", &GrokAuthError::code)
                                 .required("message", &GrokAuthError::message)
                                 .nullable("httpStatus", &GrokAuthError::http_status)
                                 .defaulted("retryable", &GrokAuthError::retryable);
  return record;
}

// Text that does not parse comes back as the reader's message alone, which a caller can show or
// log as it is.
std::expected<GrokAuthError, std::string> grok_auth_error_from_json_text(std::string_view text) {
  auto read = json::from_text<GrokAuthError>(text);
  if (!read) return std::unexpected(read.error().render(json::Rendering::message_only));
  // Moves the error out of the local result, so its message is not copied.
  return std::move(*read);
}

// Without `objects_only` the array form is read too, and there the position decides: the email
// comes first, the display name second.
json::Record<GrokAccountSummary> const& json_record(std::type_identity<GrokAccountSummary>) {
  static auto const record = json::Record<GrokAccountSummary>("GrokAccountSummary")
                                 .nullable("email", &GrokAccountSummary::email)
                                 .nullable("displayName", &GrokAccountSummary::display_name);
  return record;
}

// Unlike the error and the account, this view is refused in array form by `objects_only`. `status`
// is plain text here, so the reader accepts any string for it and a misspelt state is not caught.
json::Record<GrokDeviceLoginView> const& json_record(std::type_identity<GrokDeviceLoginView>) {
  using V = GrokDeviceLoginView;
  static auto const record = json::Record<V>("GrokDeviceLoginView")
                                 .required("sessionId", &V::session_id)
                                 .required("status", &V::status)
                                 .optional("userCode", &V::user_code)
                                 .optional("verificationUri", &V::verification_uri)
                                 .optional("verificationUriComplete", &V::verification_uri_complete)
                                 .required("expiresAt", &V::expires_at)
                                 .required("pollIntervalSeconds", &V::poll_interval_seconds)
                                 .optional("account", &V::account)
                                 .optional("error", &V::error)
                                 .objects_only();
  return record;
}

// Read from an object only, like the device login's view. `hasGrant` and `verified` are required
// even when false, while the account, the time and the last error may be missing.
json::Record<GrokAuthStatus> const& json_record(std::type_identity<GrokAuthStatus>) {
  using S = GrokAuthStatus;
  static auto const record = json::Record<S>("GrokAuthStatus")
                                 .required("state", &S::state)
                                 .required("hasGrant", &S::has_grant)
                                 .required("verified", &S::verified)
                                 .optional("account", &S::account)
                                 .optional("verifiedAt", &S::verified_at)
                                 .optional("lastError", &S::last_error)
                                 .objects_only();
  return record;
}

}  // namespace quillop::grok_auth
