#include "quillop_account/api.hpp"

#include <cstdlib>
#include <utility>

#include <boost/json/object.hpp>

#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "net/body_text.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#ifndef QUILLOP_ACCOUNT_API_ORIGIN
#define QUILLOP_ACCOUNT_API_ORIGIN "https://account.quillop.invalid"
#endif

namespace quillop::quillop_account {

namespace api {

namespace {

bool is_ipv4_loopback(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    auto end = host.find('.', at);
    if (end == std::string_view::npos) end = host.size();
    auto const part = host.substr(at, end - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

// The host of "http://<authority>..." is loopback; an authority with user information is
// refused, since what precedes an "@" is not the host.
bool has_loopback_host(std::string_view after_scheme) {
  auto const authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    auto const close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    auto const colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty() && (rest.front() != ':' || rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos))
    return false;
  return host == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

}  // namespace

std::string_view builtin_origin() { return QUILLOP_ACCOUNT_API_ORIGIN; }

std::optional<std::string> normalized(std::string_view text) {
  auto trimmed = text::trim(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  constexpr std::string_view secure = "https://";
  constexpr std::string_view plain = "http://";
  if (trimmed.starts_with(secure)) {
    if (trimmed.size() == secure.size()) return std::nullopt;
    return std::string(trimmed);
  }
  if (trimmed.starts_with(plain) && trimmed.size() > plain.size() && has_loopback_host(trimmed.substr(plain.size())))
    return std::string(trimmed);
  return std::nullopt;
}

std::string base_url() {
  if (char const* value = std::getenv(std::string(kBaseUrlVariable).c_str()); value != nullptr) {
    if (text::is_valid_utf8(value))
      if (auto accepted = normalized(value)) return std::move(*accepted);
  }
  if (auto data = identity::quillop_data_dir()) {
    if (auto bytes = fs::read_file(*data / "config.json"); bytes && text::is_valid_utf8(*bytes)) {
      if (auto parsed = json::parse(*bytes); parsed && parsed->is_object()) {
        auto const* member = parsed->as_object().if_contains("accountApiBaseUrl");
        if (member != nullptr && member->is_string())
          if (auto accepted = normalized(std::string_view(member->as_string()))) return std::move(*accepted);
      }
    }
  }
  return std::string(builtin_origin());
}

}  // namespace api

std::shared_ptr<AccountApi const> AccountApi::on_client(std::shared_ptr<net::HttpClient> http) const {
  auto options = options_;
  options.http = std::move(http);
  return std::make_shared<AccountApi const>(std::move(options));
}

net::Request AccountApi::request(std::string method, std::string path, std::optional<boost::json::value> const& body,
                                 std::optional<std::string> const& bearer) const {
  auto out = options_.settings.request(std::move(method), options_.base_url + path);
  out.deadline = options_.request_timeout;
  if (bearer) out.headers.push_back("Authorization: Bearer " + *bearer);
  if (body) {
    out.body = json::serialize(*body);
    out.content_type = "application/json";
  }
  return out;
}

boost::asio::awaitable<std::expected<ApiBody, AccountError>> AccountApi::call(
    std::string method, std::string path, std::optional<boost::json::value> body,
    std::optional<std::string> bearer) const {
  auto outgoing = request(std::move(method), std::move(path), body, bearer);
  auto http = options_.http;
  auto answer = co_await http->request(std::move(outgoing));
  if (answer) co_return api_decode::decode_response(answer->status, net::body_text(*answer));
  switch (answer.error().stage) {
    case net::FailureStage::connect:
      co_return std::unexpected(AccountError::local(AccountErrorCode::network, kConnectFailed, true));
    case net::FailureStage::exchange:
      co_return std::unexpected(AccountError::local(AccountErrorCode::network, kRequestTimedOut, true));
    case net::FailureStage::body:
      break;
  }
  co_return api_decode::decode_response(answer.error().status, std::nullopt);
}

boost::asio::awaitable<std::expected<wire::WireRefreshResponse, AccountError>> AccountApi::refresh(
    std::string refresh_token) const {
  boost::json::object body;
  body["refreshToken"] = std::move(refresh_token);
  auto outgoing = request("POST", "/v1/auth/refresh", boost::json::value(std::move(body)), std::nullopt);
  auto http = options_.http;
  auto answer = co_await http->request(std::move(outgoing));
  std::expected<ApiBody, AccountError> decoded = std::unexpected(AccountError{});
  if (answer) {
    decoded = api_decode::decode_response(answer->status, net::body_text(*answer));
  } else if (answer.error().stage == net::FailureStage::body) {
    decoded = api_decode::decode_response(answer.error().status, std::nullopt);
  } else {
    co_return std::unexpected(AccountError::local(AccountErrorCode::network, kConnectFailed, true));
  }
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  co_return api_decode::typed<wire::WireRefreshResponse>(*decoded);
}

}  // namespace quillop::quillop_account
