/*
 * Runs the OAuth device sign-in against the xAI host, renews the resulting grant and asks the API
 * for its models. Settings come from the environment, build_async_client wraps them with proxy
 * settings and the shared HTTP client, and the coroutines take that OauthClient by value. A
 * sign-in goes from discover_endpoints and request_device_code to repeated poll_device_token
 * calls, whose token answer grant_from_token_response turns into a grant. Later, refresh_due
 * decides by the clock and refresh_grant returns a new grant. Addresses taken from answers, and
 * token endpoints about to be posted to, go through validate_xai_https_endpoint first, and
 * failures come back as GrokAuthError values.
 */
#include "grok_auth/oauth.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "identity/app_version.hpp"
#include "json/json.hpp"
#include "net/proxy_config.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

#ifndef QUILLOP_XAI_CLIENT_ID
// A build may define the id on the compiler's command line; the environment variable read in
// xai_settings_from_environment still replaces it.
#define QUILLOP_XAI_CLIENT_ID ""
#endif

namespace quillop::grok_auth {

namespace {

// No trailing slash here: request paths are appended with a leading slash of their own.
constexpr std::string_view kDefaultAuthOrigin = "https://auth.x.ai";
constexpr std::string_view kDefaultApiOrigin = "https://api.x.ai";
constexpr std::string_view kDefaultDomain = "x.ai";

constexpr std::string_view kInvalidAddress = "Grok 登录服务返回了无效地址";
constexpr std::string_view kInsecureAddress = "Grok 登录服务返回了不安全地址";
constexpr std::string_view kClientFailed = "无法创建 Grok 网络客户端，请检查代理配置";
constexpr std::string_view kUnavailable = "Grok 登录服务暂时不可用";
constexpr std::string_view kClientRefused = "Grok 登录服务当前不接受此客户端，请更新 Quillop 或稍后再试";
constexpr std::string_view kInvalidConfig = "Grok 登录服务返回了无效配置";
constexpr std::string_view kInvalidLoginInfo = "Grok 登录服务返回了无效登录信息";
constexpr std::string_view kIncompleteLoginInfo = "Grok 登录服务返回了不完整登录信息";
constexpr std::string_view kNoUsableTokens = "Grok 登录成功响应缺少可续期凭据";
constexpr std::string_view kDenied = "你已拒绝 Grok 登录授权";
constexpr std::string_view kCodeExpired = "Grok 登录验证码已过期，请重新登录";

GrokAuthError invalid(std::string_view message) {
  return GrokAuthError::make(GrokAuthErrorCode::invalid_response, message);
}

// The answers' shapes, read by the strict reader: unknown members skipped, a member twice
// refused, null counting as absent for optional members and refused for required ones.
struct DiscoveryDocument {
  // Gated by discover_endpoints when the service sends it; a document without it is still
  // accepted.
  std::optional<std::string> issuer{};
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct OauthErrorBody {
  std::optional<std::string> error{};
};

// The tag argument carries only a type, which lets one function name serve a record per answer.
// The static is built at the first call, and the language guarantees one initialization even when
// tasks on several threads get here together.
json::Record<DiscoveryDocument> const& json_record(std::type_identity<DiscoveryDocument>) {
  static auto const record = json::Record<DiscoveryDocument>("DiscoveryDocument")
                                 .optional("issuer", &DiscoveryDocument::issuer)
                                 .required("authorization_endpoint", &DiscoveryDocument::authorization_endpoint)
                                 .required("token_endpoint", &DiscoveryDocument::token_endpoint)
                                 .objects_only();
  return record;
}

json::Record<OauthErrorBody> const& json_record(std::type_identity<OauthErrorBody>) {
  static auto const record =
      json::Record<OauthErrorBody>("OauthErrorBody").optional("error", &OauthErrorBody::error).objects_only();
  return record;
}

}  // namespace

json::Record<DeviceCodeResponse> const& json_record(std::type_identity<DeviceCodeResponse>) {
  using D = DeviceCodeResponse;
  static auto const record = json::Record<D>("DeviceCodeResponse")
                                 .required("device_code", &D::device_code)
                                 .required("user_code", &D::user_code)
                                 .required("verification_uri", &D::verification_uri)
                                 .required("verification_uri_complete", &D::verification_uri_complete)
                                 .required("expires_in", &D::expires_in)
                                 .required("interval", &D::interval)
                                 .objects_only();
  return record;
}

// The refresh token is required here, unlike in the record for refresh answers below. A sign-in
// answer without one fails to parse, and poll_device_token reports it as lacking renewable
// credentials.
json::Record<TokenResponse> const& json_record(std::type_identity<TokenResponse>) {
  using T = TokenResponse;
  static auto const record = json::Record<T>("TokenResponse")
                                 .required("access_token", &T::access_token)
                                 .required("refresh_token", &T::refresh_token)
                                 .optional("token_type", &T::token_type)
                                 .optional("id_token", &T::id_token)
                                 .optional("expires_in", &T::expires_in)
                                 .objects_only();
  return record;
}

// The refresh token may be missing because refresh_grant then keeps the one it already holds.
json::Record<RefreshTokenResponse> const& json_record(std::type_identity<RefreshTokenResponse>) {
  using T = RefreshTokenResponse;
  static auto const record = json::Record<T>("RefreshTokenResponse")
                                 .required("access_token", &T::access_token)
                                 .optional("refresh_token", &T::refresh_token)
                                 .optional("token_type", &T::token_type)
                                 .optional("id_token", &T::id_token)
                                 .optional("expires_in", &T::expires_in)
                                 .objects_only();
  return record;
}

namespace {

// Unset, invalid UTF-8 and white space only all come back as empty text, which the callers treat
// as "keep the default". The name is copied into a string because getenv needs a terminating null
// and a string_view does not promise one.
std::string environment_text(std::string_view name) {
  char const* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return {};
  return std::string(text::trim(value));
}

// Written out rather than using tolower, so the result does not depend on the process locale.
// Bytes outside A-Z pass through unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

// Where the two URL rules differ, the text is refused outright rather than read one way here
// and another way by the service's own parser.
bool has_refused_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\\' || c <= 0x20 || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

// Common base of the requests made here. The client's time-out becomes the deadline of the
// exchange, and a caller that needs another limit overwrites it afterwards, as refresh_grant does.
net::Request request_for(OauthClient const& client, std::string method, std::string url) {
  auto out = client.settings.request(std::move(method), std::move(url));
  out.deadline = client.timeout;
  // Built in place: g++ 12 at -O3 reports a false bounds error for a moved temporary here.
  out.headers.emplace_back("Accept: application/json");
  out.headers.emplace_back(fmt::format("User-Agent: Quillop/{} Grok OAuth", identity::kAppVersion));
  return out;
}

net::Request form_post(OauthClient const& client, std::string url, std::string body) {
  auto out = request_for(client, "POST", std::move(url));
  out.body = std::move(body);
  out.content_type = "application/x-www-form-urlencoded";
  return out;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Clamps before narrowing: a status of 70000 becomes 65535, where a bare cast would wrap it to
// 4464 and make it look like some other number.
std::uint16_t status16(unsigned status) { return static_cast<std::uint16_t>(std::min(status, 65535u)); }

// The "error" member of a refusal. An empty or unreadable body and one without the member all give
// nothing, so callers must then decide by the status alone.
std::optional<std::string> error_word(std::string_view body) {
  auto read = json::from_text<OauthErrorBody>(body);
  if (!read) return std::nullopt;
  return std::move(read->error);
}

}  // namespace

XaiSettings xai_settings_from_environment() {
  XaiSettings settings{.auth_origin = std::string(kDefaultAuthOrigin),
                       .api_origin = std::string(kDefaultApiOrigin),
                       .domain = std::string(kDefaultDomain),
                       .client_id = QUILLOP_XAI_CLIENT_ID};
  if (auto domain = environment_text(kDomainVariable); !domain.empty()) settings.domain = lowered(domain);
  // The gate's error is dropped on purpose here: an origin that fails it is not reported, and the
  // default assigned above stays in force.
  if (auto origin = environment_text(kAuthOriginVariable);
      !origin.empty() && validate_xai_https_endpoint(origin, settings.domain))
    settings.auth_origin = std::move(origin);
  if (auto origin = environment_text(kApiOriginVariable);
      !origin.empty() && validate_xai_https_endpoint(origin, settings.domain))
    settings.api_origin = std::move(origin);
  while (settings.auth_origin.ends_with('/')) settings.auth_origin.pop_back();
  while (settings.api_origin.ends_with('/')) settings.api_origin.pop_back();
  if (auto id = environment_text(kClientIdVariable); !id.empty()) settings.client_id = std::move(id);
  return settings;
}

std::expected<void, GrokAuthError> validate_xai_https_endpoint(std::string_view text, std::string_view domain) {
  // Runs before the parser and on the whole text, so a refused byte inside the fragment counts
  // too, although the fragment is cut off for parsing.
  if (has_refused_byte(text)) return std::unexpected(invalid(kInvalidAddress));
  // The absolute-URI grammar has no fragment, and a fragment neither helps nor hurts here.
  auto parsed = boost::urls::parse_absolute_uri(text.substr(0, text.find('#')));
  if (!parsed) return std::unexpected(invalid(kInvalidAddress));
  // Schemes are case-insensitive, so "HTTPS" passes. This test comes before the host test, so an
  // http address on a foreign host is reported as insecure rather than as outside the domain.
  if (lowered(parsed->scheme()) != "https") return std::unexpected(invalid(kInsecureAddress));
  std::string_view const encoded_host = parsed->has_authority() ? std::string_view(parsed->encoded_host()) : "";
  // The comparison below works on the host as written, without decoding, so an escaped spelling
  // such as "x%2Eai" is refused instead of being interpreted.
  if (encoded_host.find('%') != std::string_view::npos) return std::unexpected(invalid(kInvalidAddress));
  auto const host = lowered(encoded_host);
  auto const wanted = lowered(domain);
  // The dot before the suffix must be there, or a name that merely ends in the same letters would
  // pass. With "x.ai", "auth.x.ai" has a dot at index 9 - 4 - 1 = 4 and passes; "max.ai" has "a"
  // at index 6 - 4 - 1 = 1 and fails. The size test keeps that index valid and also refuses
  // ".x.ai", which has no label before the dot.
  bool const inside =
      host == wanted || (host.size() > wanted.size() + 1 && host.ends_with(wanted) &&
                         host[host.size() - wanted.size() - 1] == '.');
  if (!inside) return std::unexpected(invalid(fmt::format("Grok 登录服务返回了非 {} 地址", domain)));
  return {};
}

GrokAuthError http_error(std::uint16_t status, std::string_view message) {
  bool const retryable = status == 429 || (status >= 500 && status <= 599);
  auto const code = status == 429 ? GrokAuthErrorCode::rate_limited : GrokAuthErrorCode::login_unavailable;
  return GrokAuthError::http(code, status, message, retryable);
}

namespace {

// The time-out test first: a connection attempt that timed out counts as a time-out.
std::string_view network_detail(net::Failure const& failure) {
  // The time-out is recognised by the wording of the transport's message, with case ignored. If
  // that wording changes, such failures fall through to the connect or general text below.
  auto const message = lowered(failure.message);
  if (message.find("timed out") != std::string::npos || message.find("timeout") != std::string::npos ||
      message.find("no data from the peer") != std::string::npos)
    return "请求超时";
  if (failure.stage == net::FailureStage::connect) return "无法连接服务";
  return "网络错误";
}

}  // namespace

GrokAuthError network_error(net::Failure const& failure) {
  return GrokAuthError::make(GrokAuthErrorCode::network, fmt::format("Grok 网络连接失败：{}", network_detail(failure)));
}

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  // Appends the encoded form of one name or value: "a b/ü" in UTF-8 becomes "a+b%2F%C3%BC".
  auto encode = [](std::string& out, std::string_view text) {
    // The byte must be unsigned: where char is signed, 0xC3 would be negative and format with a
    // minus sign instead of as "%C3".
    for (unsigned char c : text) {
      bool const kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                        c == '-' || c == '.' || c == '_';
      if (kept)
        out.push_back(static_cast<char>(c));
      else if (c == ' ')
        out.push_back('+');
      else
        out += fmt::format("%{:02X}", c);
    }
  };
  std::string out;
  for (auto const& [name, value] : pairs) {
    // An empty output marks the first pair. That holds even for a pair with an empty name and
    // value, because it still leaves "=" behind.
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

std::expected<OauthClient, GrokAuthError> build_async_client(std::shared_ptr<net::HttpClient> http,
                                                             net::OutsideNetworkSettings const& outside,
                                                             XaiSettings xai, std::chrono::milliseconds timeout) {
  // Outside-network settings are applied first and the provider's proxy is resolved on top of the
  // result, so the proxy builder sees the final settings. No request is sent here; an unusable
  // configuration fails before any exchange starts.
  net::ClientSettings settings{.timeout = timeout};
  outside.apply_to(settings);
  auto built = net::proxy_config::build_client_with_proxy_for_provider(std::move(settings), kProxyProvider);
  if (!built) return std::unexpected(GrokAuthError::make(GrokAuthErrorCode::network, kClientFailed));
  return OauthClient{.http = std::move(http), .settings = std::move(*built), .xai = std::move(xai), .timeout = timeout};
}

// The client is a by-value parameter so that the coroutine frame owns it across the suspension. A
// reference could dangle if the caller's object were destroyed before the answer arrived.
boost::asio::awaitable<std::expected<ValidatedOauthEndpoints, GrokAuthError>> discover_endpoints(OauthClient client) {
  auto request = request_for(client, "GET", client.xai.auth_origin + "/.well-known/openid-configuration");
  auto http = client.http;
  auto answer = co_await http->request(std::move(request));
  if (!answer) {
    // A failure in the body stage means the status had already arrived, so it can still be used: a
    // non-2xx is reported as that status, and a 2xx with a lost body as an invalid configuration.
    // Failures at other stages are reported as network errors.
    if (answer.error().stage != net::FailureStage::body) co_return std::unexpected(network_error(answer.error()));
    if (!is_success(answer.error().status))
      co_return std::unexpected(http_error(status16(answer.error().status), kUnavailable));
    co_return std::unexpected(invalid(kInvalidConfig));
  }
  if (!is_success(answer->status)) co_return std::unexpected(http_error(status16(answer->status), kUnavailable));
  auto document = json::from_text<DiscoveryDocument>(answer->body);
  if (!document) co_return std::unexpected(invalid(kInvalidConfig));
  auto const& domain = client.xai.domain;
  // Gates run in the order issuer, authorization endpoint, token endpoint, and the first failure
  // is returned. No endpoint leaves this function until all present addresses have passed.
  if (document->issuer)
    if (auto gate = validate_xai_https_endpoint(*document->issuer, domain); !gate)
      co_return std::unexpected(std::move(gate).error());
  if (auto gate = validate_xai_https_endpoint(document->authorization_endpoint, domain); !gate)
    co_return std::unexpected(std::move(gate).error());
  if (auto gate = validate_xai_https_endpoint(document->token_endpoint, domain); !gate)
    co_return std::unexpected(std::move(gate).error());
  co_return ValidatedOauthEndpoints{.authorization_endpoint = std::move(document->authorization_endpoint),
                                    .token_endpoint = std::move(document->token_endpoint)};
}

boost::asio::awaitable<std::expected<DeviceCodeResponse, GrokAuthError>> request_device_code(OauthClient client) {
  auto request = form_post(client, client.xai.auth_origin + "/oauth2/device/code",
                           form_encode({{"client_id", client.xai.client_id}, {"scope", kDeviceScope}}));
  // A refusal's body is never read.
  request.read_body = net::Request::BodyReading::only_on_success;
  auto http = client.http;
  auto answer = co_await http->request(std::move(request));
  if (!answer) {
    // Same split as in discover_endpoints: the status decides when only the body was lost, and a
    // 2xx without its body counts as invalid login information.
    if (answer.error().stage != net::FailureStage::body) co_return std::unexpected(network_error(answer.error()));
    if (!is_success(answer.error().status))
      co_return std::unexpected(http_error(status16(answer.error().status), kClientRefused));
    co_return std::unexpected(invalid(kInvalidLoginInfo));
  }
  if (!is_success(answer->status)) co_return std::unexpected(http_error(status16(answer->status), kClientRefused));
  auto device = json::from_text<DeviceCodeResponse>(answer->body);
  if (!device) co_return std::unexpected(invalid(kInvalidLoginInfo));
  // The reader only proves that the members are there, so blank strings and a zero lifetime have
  // to be caught here. An interval of 0 is let through, and the caller must cope with it when
  // spacing its polls.
  if (text::is_blank(device->device_code) || text::is_blank(device->user_code) ||
      text::is_blank(device->verification_uri) || text::is_blank(device->verification_uri_complete) ||
      device->expires_in == 0)
    co_return std::unexpected(invalid(kIncompleteLoginInfo));
  if (auto gate = validate_xai_https_endpoint(device->verification_uri, client.xai.domain); !gate)
    co_return std::unexpected(std::move(gate).error());
  if (auto gate = validate_xai_https_endpoint(device->verification_uri_complete, client.xai.domain); !gate)
    co_return std::unexpected(std::move(gate).error());
  co_return std::move(*device);
}

boost::asio::awaitable<DevicePollOutcome> poll_device_token(OauthClient client, std::string token_endpoint,
                                                            std::string device_code) {
  // The endpoint arrives as a plain string, so it is gated again before the device code is put
  // into a request to it.
  if (auto gate = validate_xai_https_endpoint(token_endpoint, client.xai.domain); !gate)
    co_return PollFailed{std::move(gate).error()};
  auto request = form_post(client, std::move(token_endpoint),
                           form_encode({{"grant_type", kDeviceGrantType},
                                        {"client_id", client.xai.client_id},
                                        {"device_code", device_code}}));
  auto http = client.http;
  auto answer = co_await http->request(std::move(request));
  unsigned status = 0;
  // Stays empty when the body was lost. On a 2xx that fails to parse and ends the sign-in; on
  // another status no error word is found and the status decides.
  std::string body;
  if (answer) {
    status = answer->status;
    body = std::move(answer->body);
  } else if (answer.error().stage == net::FailureStage::body) {
    status = answer.error().status;
  } else {
    // Without a status nothing is known about the sign-in itself, so the outcome lets the caller
    // poll again instead of giving up.
    co_return PollRetryLater{network_error(answer.error())};
  }
  if (is_success(status)) {
    auto token = json::from_text<TokenResponse>(body);
    // The reader accepts empty strings, so both tokens are tested for blank text as well; a grant
    // without a refresh token could not be renewed later.
    if (!token || text::is_blank(token->access_token) || text::is_blank(token->refresh_token))
      co_return PollFailed{invalid(kNoUsableTokens)};
    co_return PollToken{std::move(*token)};
  }
  // The word is read before the status, because waiting is signalled through a non-2xx answer. A
  // 400 with "authorization_pending" gives PollPending, whereas a 400 without a known word ends in
  // PollFailed at the bottom.
  if (auto word = error_word(body)) {
    if (*word == "authorization_pending") co_return PollPending{};
    if (*word == "slow_down") co_return PollSlowDown{};
    if (*word == "access_denied")
      co_return PollFailed{GrokAuthError::make(GrokAuthErrorCode::login_denied, kDenied)};
    if (*word == "expired_token")
      co_return PollFailed{GrokAuthError::make(GrokAuthErrorCode::login_expired, kCodeExpired)};
  }
  // Reached only when no known word was found: a 503 with an HTML page, for example, is passed on
  // as retryable.
  if (status >= 500 && status <= 599) co_return PollRetryLater{http_error(status16(status), kUnavailable)};
  co_return PollFailed{GrokAuthError::http(GrokAuthErrorCode::login_unavailable, status16(status), kClientRefused, false)};
}

GrokGrant grant_from_token_response(TokenResponse token, ValidatedOauthEndpoints endpoints,
                                    std::uint64_t credential_version, std::string lineage, std::int64_t now_seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The strings are moved out of the token here, but expires_in is a plain number and is copied,
  // so it can still be read below. The lifetime is stored as sent even when it is too large to
  // give an expiry.
  GrokGrant grant{.lineage = std::move(lineage),
                  .access_token = std::move(token.access_token),
                  .refresh_token = std::move(token.refresh_token),
                  .id_token = std::move(token.id_token),
                  .token_type = token.token_type ? std::move(*token.token_type) : std::string("Bearer"),
                  .issued_at = now_seconds,
                  .expires_at = std::nullopt,
                  .expires_in = token.expires_in,
                  .credential_version = credential_version,
                  .last_refresh_at = std::nullopt,
                  .endpoints = std::move(endpoints)};
  // With now at 1700000000 and a lifetime of 3600 the expiry is 1700003600. A lifetime of 2^63 or
  // more does not fit in a signed value and leaves expires_at empty, which refresh_due reads as
  // not due.
  if (token.expires_in && *token.expires_in <= kMax) {
    auto const lifetime = static_cast<std::int64_t>(*token.expires_in);
    // The test subtracts from the maximum instead of adding first, because signed overflow is
    // undefined. The lifetime is not negative here, so the subtraction cannot overflow.
    grant.expires_at = now_seconds > std::numeric_limits<std::int64_t>::max() - lifetime
                           ? std::numeric_limits<std::int64_t>::max()
                           : now_seconds + lifetime;
  }
  return grant;
}

std::optional<GrokAccountSummary> account_summary_from_id_token(std::optional<std::string> const& id_token) {
  if (!id_token) return std::nullopt;
  std::string_view const token = *id_token;
  auto const first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  // The payload is the text between the first dot and the second. Without a second dot, find
  // returns npos and the rest of the token is taken.
  auto payload = token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = text::base64url_decode_unpadded(payload);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto const& claims = value->as_object();
  // A claim of another JSON type, or one that is blank after trimming, counts as absent rather
  // than failing the whole summary. The result is a copy, so it does not depend on the parsed
  // value.
  auto claim = [&](std::string_view name) -> std::optional<std::string> {
    auto const* member = claims.if_contains(name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    auto const trimmed = text::trim(std::string_view(member->as_string()));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  GrokAccountSummary summary{.email = claim("email"), .display_name = claim("name")};
  // The fallback also applies when "name" was present but blank or not a string, since claim
  // returns nothing in those cases too.
  if (!summary.display_name) summary.display_name = claim("preferred_username");
  if (!summary.email && !summary.display_name) return std::nullopt;
  return summary;
}

namespace {

constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinSigned = std::numeric_limits<std::int64_t>::min();

// Subtraction that stops at the limits. Overflow with a negative b can only go upwards, so
// kMaxSigned - (-1) gives kMaxSigned; with a positive b it can only go downwards and gives
// kMinSigned.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMaxSigned : kMinSigned;
  return out;
}

constexpr std::string_view kSessionExpired = "Grok 登录已失效，请重新登录";
constexpr std::string_view kVerifyRefused = "Grok 服务拒绝了验证请求";
constexpr std::string_view kServiceDown = "Grok 服务暂时不可用";
constexpr std::string_view kInvalidModels = "Grok 模型列表返回了无效数据";

// The error word outranks the status: a 400 with "invalid_grant" asks for a new sign-in, while a
// 400 without a known word reaches the last line and is a retryable network error. Call it only
// for non-2xx answers, since a 200 would end there as well.
GrokAuthError refresh_refusal(unsigned status, std::optional<std::string> const& word) {
  using enum GrokAuthErrorCode;
  auto const carried = status16(status);
  if (word && (*word == "invalid_grant" || *word == "invalid_token"))
    return GrokAuthError::http(auth_required, carried, kSessionExpired, false);
  if (status == 401) return GrokAuthError::http(auth_required, carried, kSessionExpired, false);
  if (status == 403)
    return GrokAuthError::http(entitlement_required, carried, "账号已登录，但当前订阅、地区或 OAuth 权限不可用", false);
  if (status == 429) return GrokAuthError::http(rate_limited, carried, "Grok 登录刷新请求过多，请稍后再试", true);
  return GrokAuthError::http(network, carried, kUnavailable, true);
}

}  // namespace

std::int64_t refresh_threshold_seconds(std::int64_t lifetime) {
  // A zero or negative lifetime is raised to 1, giving a share of 0 and then the 30 s minimum.
  std::int64_t share = std::max<std::int64_t>(lifetime, 1) / 10;
  if (share <= 30) share = 30;
  // The cap makes the threshold jump: 2700 s has a share of 270 capped to 120, while 2701 s keeps
  // its 270. A lifetime of 3600 gives 360, and from 36000 upwards the result stays at 3600.
  std::int64_t const cap = lifetime >= 2701 ? 3600 : 120;
  return std::min(share, cap);
}

bool refresh_due(GrokGrant const& grant, std::int64_t now_seconds) {
  if (!grant.expires_at) return false;
  std::int64_t lifetime = 0;
  if (grant.expires_in && *grant.expires_in <= static_cast<std::uint64_t>(kMaxSigned))
    lifetime = static_cast<std::int64_t>(*grant.expires_in);
  else
    lifetime = saturating_sub(*grant.expires_at, grant.issued_at);
  // For an expiry at 10000 and a lifetime of 3600 the threshold is 360, so the grant is due from
  // 9640 on. After the expiry the remaining time is negative and it stays due. Saturation keeps
  // extreme stored values from overflowing.
  return saturating_sub(*grant.expires_at, now_seconds) <= refresh_threshold_seconds(lifetime);
}

boost::asio::awaitable<std::expected<GrokGrant, GrokAuthError>> refresh_grant(OauthClient client, GrokGrant grant,
                                                                            time::Instant now) {
  // Gated against the domain in force now, which may differ from the one under which the grant was
  // made, and before the refresh token is put into a request.
  if (auto gate = validate_xai_https_endpoint(grant.endpoints.token_endpoint, client.xai.domain); !gate)
    co_return std::unexpected(std::move(gate).error());
  auto request = form_post(client, grant.endpoints.token_endpoint,
                           form_encode({{"grant_type", "refresh_token"},
                                        {"client_id", client.xai.client_id},
                                        {"refresh_token", grant.refresh_token}}));
  // A POST always has a connection of its own; the head and the body each get the time-out.
  request.idle_limit = client.timeout;
  // Replaces the single time-out that request_for set; a 30 s client allows 60 s for the whole
  // exchange.
  request.deadline = client.timeout * 2;
  auto http = client.http;
  auto answer = co_await http->request(std::move(request));
  unsigned status = 0;
  std::string body;
  // Tells a lost body from one that arrived empty. On a 2xx both end as auth_required, because the
  // new tokens cannot be read; on a refusal the missing error word leaves the decision to the
  // status.
  bool body_lost = false;
  if (answer) {
    status = answer->status;
    body = std::move(answer->body);
  } else if (answer.error().stage == net::FailureStage::body) {
    status = answer.error().status;
    body_lost = true;
  } else {
    co_return std::unexpected(GrokAuthError::make(
        GrokAuthErrorCode::network, fmt::format("Grok 登录刷新网络失败：{}", network_detail(answer.error()))));
  }
  if (!is_success(status)) co_return std::unexpected(refresh_refusal(status, error_word(body)));
  // Two layers: the outer optional is empty when the body was lost, and the inner result holds an
  // error when the text did not parse. Both must be tested before the double dereference below.
  auto token = body_lost ? std::nullopt : std::optional(json::from_text<RefreshTokenResponse>(body));
  if (!token || !*token)
    co_return std::unexpected(GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录刷新响应无效，请重新登录"));
  auto& fresh = **token;
  if (text::is_blank(fresh.access_token))
    co_return std::unexpected(
        GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录刷新缺少 access token，请重新登录"));
  // Floor drops the fraction towards the past, so the computed expiry is never later than the
  // exact instant plus the lifetime.
  auto const issued = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Starts from a copy of the old grant, so whatever is not overwritten below, such as the lineage
  // and the endpoints, carries over unchanged.
  GrokGrant out = grant;
  out.issued_at = issued;
  out.access_token = std::move(fresh.access_token);
  // A blank refresh token counts as missing, so it cannot overwrite the working one. Token type
  // and ID token have no such test and are taken as sent.
  if (fresh.refresh_token && !text::is_blank(*fresh.refresh_token)) out.refresh_token = std::move(*fresh.refresh_token);
  if (fresh.token_type) out.token_type = std::move(*fresh.token_type);
  if (fresh.id_token) out.id_token = std::move(fresh.id_token);
  // The old lifetime and expiry must not survive next to the new access token. If the answer names
  // no lifetime both become empty, and refresh_due then reports the new grant as not due.
  out.expires_in = fresh.expires_in;
  out.expires_at.reset();
  if (fresh.expires_in && *fresh.expires_in <= static_cast<std::uint64_t>(kMaxSigned)) {
    auto const lifetime = static_cast<std::int64_t>(*fresh.expires_in);
    out.expires_at = issued > kMaxSigned - lifetime ? kMaxSigned : issued + lifetime;
  }
  // Stops at the maximum instead of wrapping to 0, so a refreshed grant does not get a lower
  // version than the one it replaces.
  if (out.credential_version != std::numeric_limits<std::uint64_t>::max()) ++out.credential_version;
  out.last_refresh_at = time::format_rfc3339_utc(now, time::UtcDesignator::numeric, time::FractionDigits::fewest);
  co_return out;
}

// Meant for non-2xx statuses only: it does not test for success, so a 200 would come out as a
// refused request. The specific statuses must be tested before the "below 500" line, which would
// otherwise take them.
GrokAuthError classify_inference_status(std::uint16_t status) {
  using enum GrokAuthErrorCode;
  if (status == 401) return GrokAuthError::http(auth_required, status, kSessionExpired, false);
  if (status == 403) return GrokAuthError::http(entitlement_required, status, "账号已登录，但当前订阅、地区或模型不可用", false);
  if (status == 429) return GrokAuthError::http(rate_limited, status, "Grok 请求过多或当前额度不可用，请稍后再试", true);
  if (status < 500) return GrokAuthError::http(invalid_response, status, kVerifyRefused, false);
  return GrokAuthError::http(network, status, kServiceDown, true);
}

boost::asio::awaitable<std::expected<boost::json::value, GrokAuthError>> fetch_models(OauthClient client,
                                                                                    std::string access_token) {
  auto request = request_for(client, "GET", client.xai.api_origin + "/v1/models");
  request.headers.emplace_back("Authorization: Bearer " + access_token);
  request.read_body = net::Request::BodyReading::only_on_success;
  auto http = client.http;
  auto answer = co_await http->request(std::move(request));
  if (!answer) {
    // The same split as for sign-in, except that a known status goes through
    // classify_inference_status, so a 401 here means the access token was refused and asks for a
    // new sign-in.
    if (answer.error().stage != net::FailureStage::body) co_return std::unexpected(network_error(answer.error()));
    if (!is_success(answer.error().status)) co_return std::unexpected(classify_inference_status(status16(answer.error().status)));
    co_return std::unexpected(invalid(kInvalidModels));
  }
  if (!is_success(answer->status)) co_return std::unexpected(classify_inference_status(status16(answer->status)));
  auto value = json::parse(answer->body);
  // Only the JSON syntax is checked here. The shape is left to choose_verification_model, which
  // accepts any value and falls back when "data" is not an array.
  if (!value) co_return std::unexpected(invalid(kInvalidModels));
  co_return std::move(*value);
}

std::string choose_verification_model(boost::json::value const* models) {
  // Order is preference. The first entry is also the fallback, so moving another model to the
  // front changes both. The count is written out and must follow the list: too many names do not
  // compile, and too few leave empty entries at the end.
  static constexpr std::array<std::string_view, 7> kPreference = {
      "grok-4.5", "grok-build-0.1", "grok-composer-2.5-fast", "grok-4.3", "grok-4.20-0309-reasoning",
      "grok-4.20-0309-non-reasoning", "grok-4.20-multi-agent-0309"};
  std::string const fallback(kPreference[0]);
  if (models == nullptr || !models->is_object()) return fallback;
  auto const* data = models->as_object().if_contains("data");
  if (data == nullptr || !data->is_array()) return fallback;
  // The views point into the caller's JSON value, which is not changed during the call; the chosen
  // name is returned as a copy.
  std::vector<std::string_view> ids;
  for (auto const& element : data->as_array()) {
    if (!element.is_object()) continue;
    auto const* id = element.as_object().if_contains("id");
    if (id != nullptr && id->is_string()) ids.emplace_back(id->as_string());
  }
  // The table is walked, not the service's list, so the order of the answer has no effect: a list
  // of "grok-4.3" then "grok-build-0.1" yields "grok-build-0.1". Names must match exactly,
  // including case.
  for (auto const wanted : kPreference)
    if (std::find(ids.begin(), ids.end(), wanted) != ids.end()) return std::string(wanted);
  return fallback;
}

}  // namespace quillop::grok_auth
