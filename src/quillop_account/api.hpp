#pragma once

// The transport of the account client: where the account service is, and the one request
// frame every route goes through. A request is one attempt bounded by the request time-out;
// nothing retries here and nothing is logged (no header, body or query of these requests
// reaches a log line: the callers log what they need, never a secret).
//
// Thread-safety: an `AccountApi` is immutable after `create` and shared by every operation.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "net/http_client.hpp"
#include "quillop_account/api_decode.hpp"
#include "quillop_account/types.hpp"
#include "quillop_account/wire.hpp"

namespace quillop::quillop_account {

inline constexpr std::string_view kBaseUrlVariable = "QUILLOP_API_BASE_URL";
inline constexpr std::string_view kProxyProvider = "quillop-account";
inline constexpr std::string_view kConnectFailed = "无法连接 Quillop 账号服务";
inline constexpr std::string_view kRequestTimedOut = "账号服务请求超时";
inline constexpr std::string_view kClientFailed = "无法创建网络客户端，请检查代理配置";

namespace api {

// The built-in origin (a build setting), scheme and host only.
std::string_view builtin_origin();

// `text` trimmed of white space at both ends and of every trailing "/", when what is left is
// an "https://" URL, or an "http://" URL whose host is a loopback one (127.0.0.0/8, [::1],
// localhost): a password or refresh token never crosses a network in the clear. Schemes
// are compared byte for byte (lower case only); a path is kept.
std::optional<std::string> normalized(std::string_view text);

// The first accepted of: QUILLOP_API_BASE_URL, "accountApiBaseUrl" of config.json in the data
// folder (read here, a byte-order mark not skipped), the built-in origin. Read afresh on
// every call; never fails.
std::string base_url();

}  // namespace api

class AccountApi {
 public:
  struct Options {
    std::string base_url;
    std::shared_ptr<net::HttpClient> http;
    // The proxy for "quillop-account" and the shared outside-network settings; the
    // request time-out is put on every request.
    net::ClientSettings settings{};
    std::chrono::milliseconds request_timeout = std::chrono::seconds(20);
  };

  explicit AccountApi(Options options) : options_(std::move(options)) {}

  std::string const& base_url() const { return options_.base_url; }

  // This client's twin on `http`: the same service and settings (they travel with each
  // request), only the context whose thread runs the exchanges differs.
  std::shared_ptr<AccountApi const> on_client(std::shared_ptr<net::HttpClient> http) const;

  // `method` to the base URL followed directly by `path` ("/v1/me", a query included), with
  // `body` as sorted JSON and `bearer` as a Bearer token when given. No answer: `network`
  // "无法连接 Quillop 账号服务" when the peer was never reached, else "账号服务请求超时";
  // a body lost after the head reads as none. The body is read as text in the charset of
  // the answer's Content-Type (`net::body_text`), UTF-8 when none is named: a leading
  // byte-order mark left out, an ill-formed sequence read as U+FFFD. A message in another
  // charset then reaches the user as the text it was, and a stray byte costs a character,
  // not the whole answer (a success read as unreadable, a refusal's code lost).
  boost::asio::awaitable<std::expected<ApiBody, AccountError>> call(std::string method, std::string path,
                                                                     std::optional<boost::json::value> body,
                                                                     std::optional<std::string> bearer) const;

  // POST "/v1/auth/refresh" {"refreshToken"} on a connection of its own, read as the
  // refresh answer, its body read as `call` reads one; every failure without an answer is
  // "无法连接 Quillop 账号服务".
  boost::asio::awaitable<std::expected<wire::WireRefreshResponse, AccountError>> refresh(
      std::string refresh_token) const;

 private:
  net::Request request(std::string method, std::string path, std::optional<boost::json::value> const& body,
                       std::optional<std::string> const& bearer) const;

  Options const options_;
};

}  // namespace quillop::quillop_account
