#pragma once

// Reading the account service's answers: a success body becomes a JSON value (no envelope),
// any other status an `AccountError` by the service's error code and the status, and a
// success value the record a route expects. Also the claims an access token carries, which
// only guide the token cache (nothing about a token is verified here).
//
// Pure functions; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/json.hpp"
#include "quillop_account/types.hpp"
#include "quillop_account/wire.hpp"

namespace quillop::quillop_account {

inline constexpr std::string_view kUnreadableAnswer = "账号服务返回了无法解析的内容";
inline constexpr std::string_view kServiceErrorMessage = "账号服务返回错误";

// A success body: its text as sent (records are read from it, so that a key given twice is
// seen) and its value.
struct ApiBody {
  std::string text;
  boost::json::value value;
};

namespace api_decode {

// The error for a non-2xx answer: server code from "error"."code" (a string), message from
// "error"."message" (a string, even empty) or "账号服务返回错误", the code by the service's
// table and else by status (401/403 session_expired, 429 rate_limited, <500 internal,
// >=500 network); `retryable` exactly for 429 and 500 and above.
AccountError error_from_answer(unsigned status, std::string_view body);

// 2xx: the parsed body, or `invalid_response` when it does not parse (an empty body
// included). Anything else: `error_from_answer`. A missing body reads as empty.
std::expected<ApiBody, AccountError> decode_response(unsigned status, std::optional<std::string_view> body);

// `invalid_response`, not retryable.
AccountError unreadable_answer();

// The record T read from a success body; any failure is `invalid_response`, and so is a token
// answer whose access token cannot go out in a header (`wire::fits_a_header`) or whose refresh
// token cannot keep a session (`wire::keeps_a_session`).
template <class T>
std::expected<T, AccountError> typed(ApiBody const& body) {
  auto read = json::from_text<T>(body.text);
  if (!read) return std::unexpected(unreadable_answer());
  if constexpr (requires(T const& record) { wire::fits_a_header(record); })
    if (!wire::fits_a_header(*read)) return std::unexpected(unreadable_answer());
  if constexpr (requires(T const& record) { wire::keeps_a_session(record); })
    if (!wire::keeps_a_session(*read)) return std::unexpected(unreadable_answer());
  return std::move(*read);
}

// The claims of the token's second "."-separated part (trailing "=" removed, then URL-safe
// base64 without padding, then JSON); nothing when any step fails.
std::optional<wire::AccessTokenClaims> decode_access_token(std::string_view token);

}  // namespace api_decode
}  // namespace quillop::quillop_account
