#include "quillop_account/commands.hpp"

#include <array>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "json/json.hpp"
#include "quillop_account/api.hpp"
#include "quillop_account/service.hpp"
#include "quillop_account/signin.hpp"

namespace quillop::quillop_account {

namespace {

using framework::CommandCall;
using framework::CommandResult;

CommandResult account_failure(AccountError const& error) { return std::unexpected(json::to_value(error)); }

template <class T>
CommandResult answer(std::expected<T, AccountError> const& result) {
  if (!result) return account_failure(result.error());
  return CommandResult(json::to_value(*result));
}

std::expected<std::shared_ptr<QuillopAccountManager>, AccountError> manager_of(CommandCall const& call) {
  auto service = call.app.try_state<QuillopAccountService>();
  if (!service) return std::unexpected(AccountError::local(AccountErrorCode::internal, "账号服务不可用"));
  return service->manager();
}

CommandResult cmd_quillop_account_api_base(CommandCall const&) { return CommandResult(boost::json::value(api::base_url())); }

boost::asio::awaitable<CommandResult> code_request(CommandCall call, signin::CodeFlow flow) {
  auto email = call.args().required<std::string>("email");
  if (!email) co_return framework::command_error(email.error());
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto requested = co_await signin::request_code(**manager, flow, std::move(*email));
  if (!requested) co_return account_failure(requested.error());
  boost::json::object ok;
  ok["ok"] = true;
  co_return CommandResult(boost::json::value(std::move(ok)));
}

boost::asio::awaitable<CommandResult> session_request(CommandCall call, signin::SessionFlow flow) {
  auto const args = call.args();
  auto email = args.required<std::string>("email");
  if (!email) co_return framework::command_error(email.error());
  std::optional<std::string> code;
  if (flow != signin::SessionFlow::password_login) {
    auto given = args.required<std::string>("code");
    if (!given) co_return framework::command_error(given.error());
    code = std::move(*given);
  }
  auto password = args.required<std::string>("password");
  if (!password) co_return framework::command_error(password.error());
  auto label = args.optional<std::string>("deviceLabel");
  if (!label) co_return framework::command_error(label.error());
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  signin::Credentials credentials{.email = std::move(*email),
                                  .code = std::move(code),
                                  .password = std::move(*password),
                                  .device_label = std::move(*label)};
  auto signing_in = signin::sign_in(**manager, flow, std::move(credentials));
  auto user = co_await std::move(signing_in);
  if (!user) co_return account_failure(user.error());
  co_return CommandResult(json::to_value(SignInResult{.user = std::move(*user)}));
}

boost::asio::awaitable<CommandResult> cmd_quillop_register_start(CommandCall call) {
  co_return co_await code_request(std::move(call), signin::CodeFlow::register_account);
}

boost::asio::awaitable<CommandResult> cmd_quillop_reset_start(CommandCall call) {
  co_return co_await code_request(std::move(call), signin::CodeFlow::reset_password);
}

boost::asio::awaitable<CommandResult> cmd_quillop_register_verify(CommandCall call) {
  co_return co_await session_request(std::move(call), signin::SessionFlow::register_verify);
}

boost::asio::awaitable<CommandResult> cmd_quillop_reset_confirm(CommandCall call) {
  co_return co_await session_request(std::move(call), signin::SessionFlow::reset_confirm);
}

boost::asio::awaitable<CommandResult> cmd_quillop_password_login(CommandCall call) {
  co_return co_await session_request(std::move(call), signin::SessionFlow::password_login);
}

boost::asio::awaitable<CommandResult> cmd_quillop_wechat_qrcode(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto session = co_await signin::wechat_qrcode(**manager);
  co_return answer(session);
}

boost::asio::awaitable<CommandResult> cmd_quillop_wechat_poll(CommandCall call) {
  auto const args = call.args();
  auto state = args.required<std::string>("state");
  if (!state) co_return framework::command_error(state.error());
  auto label = args.optional<std::string>("deviceLabel");
  if (!label) co_return framework::command_error(label.error());
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto polled = co_await signin::wechat_poll(**manager, std::move(*state), std::move(*label));
  co_return answer(polled);
}

boost::asio::awaitable<CommandResult> cmd_quillop_logout(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto result = co_await (*manager)->logout();
  co_return answer(result);
}

boost::asio::awaitable<CommandResult> cmd_quillop_account_status(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto status = co_await (*manager)->status();
  co_return CommandResult(json::to_value(status));
}

constexpr std::array kCommands{
    framework::on_main_thread("cmd_quillop_account_api_base", &cmd_quillop_account_api_base),
    framework::as_runtime_task("cmd_quillop_register_start", &cmd_quillop_register_start),
    framework::as_runtime_task("cmd_quillop_register_verify", &cmd_quillop_register_verify),
    framework::as_runtime_task("cmd_quillop_password_login", &cmd_quillop_password_login),
    framework::as_runtime_task("cmd_quillop_reset_start", &cmd_quillop_reset_start),
    framework::as_runtime_task("cmd_quillop_reset_confirm", &cmd_quillop_reset_confirm),
    framework::as_runtime_task("cmd_quillop_wechat_qrcode", &cmd_quillop_wechat_qrcode),
    framework::as_runtime_task("cmd_quillop_wechat_poll", &cmd_quillop_wechat_poll),
    framework::as_runtime_task("cmd_quillop_logout", &cmd_quillop_logout),
    framework::as_runtime_task("cmd_quillop_account_status", &cmd_quillop_account_status),
};

}  // namespace

std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::quillop_account
