#include "grok_auth/oauth.hpp"

#include <algorithm>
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

#ifndef QUILLOP_XAI_CLIENT_ID
#define QUILLOP_XAI_CLIENT_ID ""
#endif

namespace quillop::grok_auth {

namespace {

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
  std::optional<std::string> issuer{};
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct OauthErrorBody {
  std::optional<std::string> error{};
};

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

namespace {

std::string environment_text(std::string_view name) {
  char const* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return {};
  return std::string(text::trim(value));
}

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

net::Request request_for(OauthClient const& client, std::string method, std::string url) {
  auto out = client.settings.request(std::move(method), std::move(url));
  out.deadline = client.timeout;
  out.headers.push_back("Accept: application/json");
  out.headers.push_back(fmt::format("User-Agent: Quillop/{} Grok OAuth", identity::kAppVersion));
  return out;
}

net::Request form_post(OauthClient const& client, std::string url, std::string body) {
  auto out = request_for(client, "POST", std::move(url));
  out.body = std::move(body);
  out.content_type = "application/x-www-form-urlencoded";
  return out;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

std::uint16_t status16(unsigned status) { return static_cast<std::uint16_t>(std::min(status, 65535u)); }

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
  if (has_refused_byte(text)) return std::unexpected(invalid(kInvalidAddress));
  // The absolute-URI grammar has no fragment, and a fragment neither helps nor hurts here.
  auto parsed = boost::urls::parse_absolute_uri(text.substr(0, text.find('#')));
  if (!parsed) return std::unexpected(invalid(kInvalidAddress));
  if (lowered(parsed->scheme()) != "https") return std::unexpected(invalid(kInsecureAddress));
  std::string_view const encoded_host = parsed->has_authority() ? std::string_view(parsed->encoded_host()) : "";
  if (encoded_host.find('%') != std::string_view::npos) return std::unexpected(invalid(kInvalidAddress));
  auto const host = lowered(encoded_host);
  auto const wanted = lowered(domain);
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

GrokAuthError network_error(net::Failure const& failure) {
  auto const message = lowered(failure.message);
  std::string_view detail = "网络错误";
  if (message.find("timed out") != std::string::npos || message.find("timeout") != std::string::npos ||
      message.find("no data from the peer") != std::string::npos)
    detail = "请求超时";
  else if (failure.stage == net::FailureStage::connect)
    detail = "无法连接服务";
  return GrokAuthError::make(GrokAuthErrorCode::network, fmt::format("Grok 网络连接失败：{}", detail));
}

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  auto encode = [](std::string& out, std::string_view text) {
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
  net::ClientSettings settings{.timeout = timeout};
  outside.apply_to(settings);
  auto built = net::proxy_config::build_client_with_proxy_for_provider(std::move(settings), kProxyProvider);
  if (!built) return std::unexpected(GrokAuthError::make(GrokAuthErrorCode::network, kClientFailed));
  return OauthClient{.http = std::move(http), .settings = std::move(*built), .xai = std::move(xai), .timeout = timeout};
}

boost::asio::awaitable<std::expected<ValidatedOauthEndpoints, GrokAuthError>> discover_endpoints(OauthClient client) {
  auto request = request_for(client, "GET", client.xai.auth_origin + "/.well-known/openid-configuration");
  auto http = client.http;
  auto answer = co_await http->request(std::move(request));
  if (!answer) {
    if (answer.error().stage != net::FailureStage::body) co_return std::unexpected(network_error(answer.error()));
    if (!is_success(answer.error().status))
      co_return std::unexpected(http_error(status16(answer.error().status), kUnavailable));
    co_return std::unexpected(invalid(kInvalidConfig));
  }
  if (!is_success(answer->status)) co_return std::unexpected(http_error(status16(answer->status), kUnavailable));
  auto document = json::from_text<DiscoveryDocument>(answer->body);
  if (!document) co_return std::unexpected(invalid(kInvalidConfig));
  auto const& domain = client.xai.domain;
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
    if (answer.error().stage != net::FailureStage::body) co_return std::unexpected(network_error(answer.error()));
    if (!is_success(answer.error().status))
      co_return std::unexpected(http_error(status16(answer.error().status), kClientRefused));
    co_return std::unexpected(invalid(kInvalidLoginInfo));
  }
  if (!is_success(answer->status)) co_return std::unexpected(http_error(status16(answer->status), kClientRefused));
  auto device = json::from_text<DeviceCodeResponse>(answer->body);
  if (!device) co_return std::unexpected(invalid(kInvalidLoginInfo));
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
  if (auto gate = validate_xai_https_endpoint(token_endpoint, client.xai.domain); !gate)
    co_return PollFailed{std::move(gate).error()};
  auto request = form_post(client, std::move(token_endpoint),
                           form_encode({{"grant_type", kDeviceGrantType},
                                        {"client_id", client.xai.client_id},
                                        {"device_code", device_code}}));
  auto http = client.http;
  auto answer = co_await http->request(std::move(request));
  unsigned status = 0;
  std::string body;
  if (answer) {
    status = answer->status;
    body = std::move(answer->body);
  } else if (answer.error().stage == net::FailureStage::body) {
    status = answer.error().status;
  } else {
    co_return PollRetryLater{network_error(answer.error())};
  }
  if (is_success(status)) {
    auto token = json::from_text<TokenResponse>(body);
    if (!token || text::is_blank(token->access_token) || text::is_blank(token->refresh_token))
      co_return PollFailed{invalid(kNoUsableTokens)};
    co_return PollToken{std::move(*token)};
  }
  if (auto word = error_word(body)) {
    if (*word == "authorization_pending") co_return PollPending{};
    if (*word == "slow_down") co_return PollSlowDown{};
    if (*word == "access_denied")
      co_return PollFailed{GrokAuthError::make(GrokAuthErrorCode::login_denied, kDenied)};
    if (*word == "expired_token")
      co_return PollFailed{GrokAuthError::make(GrokAuthErrorCode::login_expired, kCodeExpired)};
  }
  if (status >= 500 && status <= 599) co_return PollRetryLater{http_error(status16(status), kUnavailable)};
  co_return PollFailed{GrokAuthError::http(GrokAuthErrorCode::login_unavailable, status16(status), kClientRefused, false)};
}

GrokGrant grant_from_token_response(TokenResponse token, ValidatedOauthEndpoints endpoints,
                                    std::uint64_t credential_version, std::string lineage, std::int64_t now_seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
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
  if (token.expires_in && *token.expires_in <= kMax) {
    auto const lifetime = static_cast<std::int64_t>(*token.expires_in);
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
  auto payload = token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = text::base64url_decode_unpadded(payload);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto const& claims = value->as_object();
  auto claim = [&](std::string_view name) -> std::optional<std::string> {
    auto const* member = claims.if_contains(name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    auto const trimmed = text::trim(std::string_view(member->as_string()));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  GrokAccountSummary summary{.email = claim("email"), .display_name = claim("name")};
  if (!summary.display_name) summary.display_name = claim("preferred_username");
  if (!summary.email && !summary.display_name) return std::nullopt;
  return summary;
}

}  // namespace quillop::grok_auth
