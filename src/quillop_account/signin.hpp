#pragma once

// The sign-in flows: e-mail registration, password sign-in and password reset, and WeChat QR
// sign-in. Each checks what it can locally before any request (e-mail, code, password, in
// that order), sends no access token, and ends in `complete_sign_in` once the service gave a
// token pair. Nothing is kept between the calls of a flow; a failure before completion
// leaves the stored session as it was.
//
// Plain functions over the manager; any task of its runtime.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillop_account/manager.hpp"
#include "quillop_account/types.hpp"

namespace quillop::quillop_account::signin {

// The code trimmed of white space when it is six ASCII digits; else `code_invalid`
// "验证码是 6 位数字".
std::expected<std::string, AccountError> check_code(std::string_view code);

// The label trimmed; nothing when absent or blank (no "deviceLabel" member is sent then).
std::optional<std::string> device_label(std::optional<std::string> const& label);

// The URL with "self_redirect=true" added before any fragment ("?" or "&"), unless it holds
// "self_redirect=" already.
std::string with_self_redirect(std::string_view url);

enum class CodeFlow { register_account, reset_password };

// Asks the service to mail a code.
boost::asio::awaitable<std::expected<void, AccountError>> request_code(QuillopAccountManager& manager, CodeFlow flow,
                                                                       std::string email);

// What a session request sends.
struct Credentials {
  std::string email;
  std::optional<std::string> code{};  // verify and confirm only
  std::string password;
  std::optional<std::string> device_label{};
};

enum class SessionFlow { register_verify, reset_confirm, password_login };

// Sends the credentials with this device's id and completes the sign-in.
boost::asio::awaitable<std::expected<AccountUser, AccountError>> sign_in(QuillopAccountManager& manager,
                                                                         SessionFlow flow, Credentials credentials);

boost::asio::awaitable<std::expected<WechatQrSession, AccountError>> wechat_qrcode(QuillopAccountManager& manager);

// Pending, expired, or ready with the user (the claim runs inside the poll that sees
// "authorized").
boost::asio::awaitable<std::expected<WechatPollResult, AccountError>> wechat_poll(
    QuillopAccountManager& manager, std::string state, std::optional<std::string> device_label);

}  // namespace quillop::quillop_account::signin
