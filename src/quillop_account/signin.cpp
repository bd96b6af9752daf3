/*
 * Runs the sign-in flows as request, decode and completion steps over the manager's API object.
 * The mail flows share `sign_in`, where `route_of` picks the endpoint and the flow decides whether
 * a code is needed. The QR flow starts with `wechat_qrcode`, whose `state` the caller passes back
 * to each `wechat_poll`; the poll that finds the session authorized goes straight on to
 * `wechat_claim`. Errors from any step return at once, so `complete_sign_in` runs only with a
 * decoded token pair.
 */
#include "quillop_account/signin.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "quillop_account/api_decode.hpp"
#include "text/white_space.hpp"

namespace quillop::quillop_account::signin {

namespace {

constexpr std::string_view kBadCode = "验证码是 6 位数字";
constexpr std::string_view kNoPassword = "请输入密码";
constexpr std::string_view kQrGone = "扫码会话已失效，请重新发起";

// The switch has no default, so a compiler can warn when a new flow lacks a route; the empty text
// after it is reached only by a value outside the enum.
std::string_view route_of(SessionFlow flow) {
  switch (flow) {
    case SessionFlow::register_verify: return "/v1/auth/register/verify";
    case SessionFlow::reset_confirm: return "/v1/auth/password/reset/confirm";
    case SessionFlow::password_login: return "/v1/auth/password/login";
  }
  return "";
}

}  // namespace

// The size is counted in bytes, so the digit test is needed as well: two full-width digits also
// take six bytes in UTF-8 but fail it. " 123456 " gives "123456"; "12345" and "12 456" are
// refused.
std::expected<std::string, AccountError> check_code(std::string_view code) {
  auto const trimmed = text::trim(code);
  bool const digits = trimmed.size() == 6 && trimmed.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) return std::unexpected(AccountError::local(AccountErrorCode::code_invalid, kBadCode));
  return std::string(trimmed);
}

std::optional<std::string> device_label(std::optional<std::string> const& label) {
  if (!label) return std::nullopt;
  auto const trimmed = text::trim(*label);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Worked through: "/qr?a=1#top" splits into "/qr?a=1" and "#top" and becomes
// "/qr?a=1&self_redirect=true#top"; "/qr" becomes "/qr?self_redirect=true".
std::string with_self_redirect(std::string_view url) {
  if (url.find("self_redirect=") != std::string_view::npos) return std::string(url);
  auto const hash = url.find('#');
  auto const base = url.substr(0, hash);
  // Without a "#", `hash` is npos. `substr(0, npos)` above simply takes the whole URL, but
  // `substr(npos)` would throw, hence the separate case.
  auto const fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(base);
  // Only the part before the fragment is searched, so a "?" inside the fragment does not turn the
  // separator into "&".
  out += base.find('?') == std::string_view::npos ? '?' : '&';
  out += "self_redirect=true";
  out += fragment;
  return out;
}

boost::asio::awaitable<std::expected<void, AccountError>> request_code(QuillopAccountManager& manager, CodeFlow flow,
                                                                       std::string email) {
  auto normalized = manager::normalize_email(email);
  if (!normalized) co_return std::unexpected(std::move(normalized).error());
  boost::json::object body;
  body["email"] = *normalized;
  std::string route = flow == CodeFlow::register_account ? "/v1/auth/register/start" : "/v1/auth/password/reset/start";
  auto api = manager.api();
  auto answer = co_await api->call("POST", std::move(route), boost::json::value(std::move(body)), std::nullopt);
  // Only success or failure matters here; the content of a successful answer is not read.
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::expected<void, AccountError>{};
}

boost::asio::awaitable<std::expected<AccountUser, AccountError>> sign_in(QuillopAccountManager& manager,
                                                                         SessionFlow flow, Credentials credentials) {
  auto email = manager::normalize_email(credentials.email);
  if (!email) co_return std::unexpected(std::move(email).error());
  // Stays empty for a password login, which later keeps "code" out of the body. In the other two
  // flows an absent code is checked as "" and so refused before any request.
  std::optional<std::string> code;
  if (flow != SessionFlow::password_login) {
    auto checked = check_code(credentials.code.value_or(""));
    if (!checked) co_return std::unexpected(std::move(checked).error());
    code = std::move(*checked);
  }
  // The trimmed password is also the one sent, so white space around it never reaches the service,
  // and a password of blanks alone is refused like an empty one.
  auto const password = text::trim(credentials.password);
  if (password.empty())
    co_return std::unexpected(AccountError::local(AccountErrorCode::invalid_credentials, kNoPassword));
  auto device = co_await manager.current_device_id();
  if (!device) co_return std::unexpected(std::move(device).error());

  boost::json::object body;
  body["email"] = *email;
  if (code) body["code"] = *code;
  body["password"] = password;
  body["deviceId"] = *device;
  if (auto label = device_label(credentials.device_label)) body["deviceLabel"] = *label;
  auto api = manager.api();
  auto answer = co_await api->call("POST", std::string(route_of(flow)), boost::json::value(std::move(body)), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto tokens = api_decode::typed<wire::WireAuthTokens>(*answer);
  if (!tokens) co_return std::unexpected(std::move(tokens).error());
  // The session is completed under the normalized address the user typed, not one taken from the
  // answer.
  co_return co_await manager.complete_sign_in(std::move(*tokens), std::move(*email));
}

boost::asio::awaitable<std::expected<WechatQrSession, AccountError>> wechat_qrcode(QuillopAccountManager& manager) {
  auto api = manager.api();
  auto answer = co_await api->call("GET", "/v1/auth/wechat/qrcode?embed=1", std::nullopt, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto qr = api_decode::typed<wire::WireWechatQrResponse>(*answer);
  if (!qr) co_return std::unexpected(std::move(qr).error());
  co_return WechatQrSession{.qrcode_url = with_self_redirect(qr->qrcode_url), .state = qr->state,
                            .expires_in = qr->expires_in};
}

namespace {

// Trades an authorized QR session for tokens. `state` arrives already trimmed and not empty from
// `wechat_poll`.
boost::asio::awaitable<std::expected<WechatPollResult, AccountError>> wechat_claim(
    QuillopAccountManager& manager, std::string state, std::optional<std::string> label) {
  auto device = co_await manager.current_device_id();
  if (!device) co_return std::unexpected(std::move(device).error());
  boost::json::object body;
  body["deviceId"] = *device;
  if (auto trimmed = device_label(label)) body["deviceLabel"] = *trimmed;
  body["state"] = std::move(state);
  auto api = manager.api();
  auto answer = co_await api->call("POST", "/v1/auth/wechat/claim", boost::json::value(std::move(body)), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // The token pair first; an answer that carries a status and no pair ends this QR session.
  if (auto tokens = api_decode::typed<wire::WireAuthTokens>(*answer)) {
    // Copied out before `tokens` is moved away on the next line. No address was typed in this
    // flow, so it comes from the answer's user, or is empty when there is none.
    std::string email = tokens->user ? tokens->user->email : std::string();
    auto user = co_await manager.complete_sign_in(std::move(*tokens), std::move(email));
    if (!user) co_return std::unexpected(std::move(user).error());
    co_return WechatPollResult{.status = "ready", .user = std::move(*user)};
  }
  // The decode serves only as a test of the answer's shape; which status it holds makes no
  // difference.
  if (api_decode::typed<wire::WireWechatStatus>(*answer)) co_return WechatPollResult{.status = "expired"};
  co_return std::unexpected(api_decode::unreadable_answer());
}

}  // namespace

boost::asio::awaitable<std::expected<WechatPollResult, AccountError>> wechat_poll(
    QuillopAccountManager& manager, std::string state, std::optional<std::string> device_label) {
  // Kept as a string of its own because it is used twice: in the poll's body and again for the
  // claim.
  auto const trimmed = std::string(text::trim(state));
  if (trimmed.empty()) co_return std::unexpected(AccountError::local(AccountErrorCode::code_expired, kQrGone));
  boost::json::object body;
  body["state"] = trimmed;
  auto api = manager.api();
  auto answer = co_await api->call("POST", "/v1/auth/wechat/poll", boost::json::value(std::move(body)), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto polled = api_decode::typed<wire::WireWechatStatus>(*answer);
  if (!polled) co_return std::unexpected(std::move(polled).error());
  if (polled->status == "authorized") co_return co_await wechat_claim(manager, trimmed, std::move(device_label));
  if (polled->status == "pending") co_return WechatPollResult{.status = "pending"};
  // Every status other than the two above ends here, so one this code does not know also reads as
  // expired.
  co_return WechatPollResult{.status = "expired"};
}

}  // namespace quillop::quillop_account::signin
