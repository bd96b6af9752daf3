#pragma once

// The exchanges with the xAI sign-in host: the discovery document, the device authorization,
// one poll of the token endpoint; the gate every address the service names must pass; the
// mapping of statuses and transport failures to `GrokAuthError`; the grant made from a token
// answer and the account summary read from its ID token (for display only: the signature is
// not checked).
//
// No state, no retries, no log lines: no token, device code or ID token can reach one. A
// client is built per use (`build_async_client`) from the shared HTTP client with the proxy
// of provider "xai-sub", a 30 s deadline, no redirects, "Accept: application/json" and the
// User-Agent "Quillop/<version> Grok OAuth".
//
// Thread-safety: everything here may be called from any task; an `OauthClient` is a value.

#include <cstdint>
#include <expected>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "grok_auth/store.hpp"
#include "grok_auth/types.hpp"
#include "net/http_client.hpp"
#include "net/outside_network.hpp"

namespace quillop::grok_auth {

inline constexpr std::string_view kProxyProvider = "xai-sub";
inline constexpr std::string_view kAuthOriginVariable = "QUILLOP_XAI_AUTH_ORIGIN";
inline constexpr std::string_view kApiOriginVariable = "QUILLOP_XAI_API_ORIGIN";
inline constexpr std::string_view kDomainVariable = "QUILLOP_XAI_DOMAIN";
inline constexpr std::string_view kClientIdVariable = "QUILLOP_XAI_CLIENT_ID";
inline constexpr std::string_view kDeviceScope = "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// Where the sign-in service is and who this client is to it.
struct XaiSettings {
  std::string auth_origin;
  std::string api_origin;
  std::string domain;
  // Empty until the build names it: no sign-in can start then.
  std::string client_id;
};

// The build's defaults with the environment's settings over them. An origin that fails the
// endpoint gate (under the domain in force) is ignored, keeping the default.
XaiSettings xai_settings_from_environment();

// The address gate: an absolute https URL whose host is `domain` or ends in "." + `domain`
// (ASCII case ignored). Failures are `invalid_response`: "Grok 登录服务返回了无效地址" (not an
// absolute URL; a backslash, white space, a control or non-ASCII byte anywhere, or "%" in
// the host), "Grok 登录服务返回了不安全地址" (another scheme), "Grok 登录服务返回了非 <domain> 地址".
std::expected<void, GrokAuthError> validate_xai_https_endpoint(std::string_view text, std::string_view domain);

// `rate_limited` for 429, else `login_unavailable`; the status carried; retryable for 429 and
// 500-599.
GrokAuthError http_error(std::uint16_t status, std::string_view message);
// `network` "Grok 网络连接失败：" + "请求超时" (a time-out, a timed-out connection included),
// "无法连接服务" (the peer never reached) or "网络错误"; no status, not retryable.
GrokAuthError network_error(net::Failure const& failure);

// "a=b&c=d" with spaces as "+" and every byte but ASCII letters, digits and "*-._"
// percent-encoded.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

struct OauthClient {
  std::shared_ptr<net::HttpClient> http;
  net::ClientSettings settings;
  XaiSettings xai;
  std::chrono::milliseconds timeout{};
};

// `network` "无法创建 Grok 网络客户端，请检查代理配置" when the proxy settings cannot be used.
std::expected<OauthClient, GrokAuthError> build_async_client(std::shared_ptr<net::HttpClient> http,
                                                             net::OutsideNetworkSettings const& outside,
                                                             XaiSettings xai, std::chrono::milliseconds timeout);

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> token_type{};
  std::optional<std::string> id_token{};
  std::optional<std::uint64_t> expires_in{};
};

// One poll's result.
struct PollPending {};
struct PollSlowDown {};
struct PollToken {
  TokenResponse token;
};
struct PollFailed {
  GrokAuthError error;
};
struct PollRetryLater {
  GrokAuthError error;
};
using DevicePollOutcome = std::variant<PollPending, PollSlowDown, PollToken, PollFailed, PollRetryLater>;

// GET "/.well-known/openid-configuration" on the sign-in host; the issuer (when given) and
// both endpoints gated; the two endpoint texts exactly as sent.
boost::asio::awaitable<std::expected<ValidatedOauthEndpoints, GrokAuthError>> discover_endpoints(OauthClient client);

// POST "/oauth2/device/code" with the client id and the scope; no blank text, a lifetime
// above 0 and both verification addresses gated.
boost::asio::awaitable<std::expected<DeviceCodeResponse, GrokAuthError>> request_device_code(OauthClient client);

// One POST to `token_endpoint` (as stored, its query kept) for `device_code`.
boost::asio::awaitable<DevicePollOutcome> poll_device_token(OauthClient client, std::string token_endpoint,
                                                            std::string device_code);

// The grant of a sign-in answer received at `now_seconds`; "Bearer" when the answer names no
// type; `expiresAt` only for a lifetime of at most 2^63 - 1, saturating.
GrokGrant grant_from_token_response(TokenResponse token, ValidatedOauthEndpoints endpoints,
                                    std::uint64_t credential_version, std::string lineage, std::int64_t now_seconds);

// "email" and "name" (else "preferred_username") of the ID token's payload, trimmed, when
// they are non-blank strings; nothing when neither is or the token does not decode
// (canonical unpadded base64url only).
std::optional<GrokAccountSummary> account_summary_from_id_token(std::optional<std::string> const& id_token);


// The token set of a refresh answer; only the access token is required.
struct RefreshTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token{};
  std::optional<std::string> token_type{};
  std::optional<std::string> id_token{};
  std::optional<std::uint64_t> expires_in{};
};

// The refresh rule's threshold for a lifetime of `lifetime` seconds: a tenth of it, at least
// 30 s, at most 120 s up to 2700 s and at most 3600 s beyond.
std::int64_t refresh_threshold_seconds(std::int64_t lifetime);
// Whether `grant` is due for a refresh at `now_seconds`: never without `expiresAt`; else when
// the remaining time is at most the threshold of its lifetime (`expiresIn` when it fits in
// 63 bits, else `expiresAt` - `issuedAt`).
bool refresh_due(GrokGrant const& grant, std::int64_t now_seconds);

// POST "grant_type=refresh_token" to the grant's token endpoint (gated first) on a connection
// of its own, at most `client.timeout` for the head and as long again for the body. The new
// grant keeps the lineage and endpoints, takes the answer's tokens (the old refresh token,
// token type and ID token where the answer has none), its lifetime only, the old version + 1
// (saturating) and `lastRefreshAt` = `now` as "+00:00" text. Failures:
//   no answer                       network "Grok 登录刷新网络失败：" + 请求超时/无法连接服务/网络错误
//   "invalid_grant"/"invalid_token", or 401   auth_required "Grok 登录已失效，请重新登录"
//   403                             entitlement_required
//   429                             rate_limited, retryable
//   any other non-2xx               network "Grok 登录服务暂时不可用", retryable
//   a 2xx unreadable / without access token   auth_required (no status)
boost::asio::awaitable<std::expected<GrokGrant, GrokAuthError>> refresh_grant(OauthClient client, GrokGrant grant,
                                                                            time::Instant now);

// The error of a refused xAI API call with `status`: 401 auth_required, 403
// entitlement_required, 429 rate_limited, other statuses below 500 invalid_response
// "Grok 服务拒绝了验证请求", 500 and above network "Grok 服务暂时不可用"; the status carried.
GrokAuthError classify_inference_status(std::uint16_t status);

// GET <api origin>"/v1/models" with the bearer: the 2xx body as any JSON value. A refusal's
// body is not read; an unreadable 2xx body is invalid_response "Grok 模型列表返回了无效数据".
boost::asio::awaitable<std::expected<boost::json::value, GrokAuthError>> fetch_models(OauthClient client,
                                                                                    std::string access_token);

// The model a verification runs with: "grok-4.5" when listed, else the first listed of the
// preference table after it, else "grok-4.5" (also without a list or its "data" array).
std::string choose_verification_model(boost::json::value const* models);

}  // namespace quillop::grok_auth
