#include "quillop_account/commands.hpp"

#include <array>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "json/json.hpp"
#include "quillop_account/api.hpp"
#include "quillop_account/feedback.hpp"
#include "quillop_account/purchase.hpp"
#include "quillop_account/relay_api.hpp"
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

boost::asio::awaitable<CommandResult> cmd_quillop_relay_catalog(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto asking = relay_api::relay_catalog(**manager);
  auto catalog = co_await std::move(asking);
  co_return answer(catalog);
}

boost::asio::awaitable<CommandResult> cmd_quillop_relay_trial_claim(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto asking = relay_api::claim_relay_trial(**manager);
  auto claim = co_await std::move(asking);
  co_return answer(claim);
}

boost::asio::awaitable<CommandResult> cmd_quillop_buy_token_pack(CommandCall call) {
  auto const args = call.args();
  auto sku = args.required<std::string>("skuId");
  if (!sku) co_return framework::command_error(sku.error());
  auto channel = args.optional<std::string>("channel");
  if (!channel) co_return framework::command_error(channel.error());
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto buying = purchase::buy_token_pack(**manager, std::move(*sku), std::move(*channel));
  auto bought = co_await std::move(buying);
  co_return answer(bought);
}

boost::asio::awaitable<CommandResult> cmd_quillop_payment_channels(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto asking = purchase::payment_channels(**manager);
  auto channels = co_await std::move(asking);
  co_return answer(channels);
}

boost::asio::awaitable<CommandResult> cmd_quillop_purchasable_plan(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto asking = purchase::purchasable_plan(**manager);
  auto plan = co_await std::move(asking);
  if (!plan) co_return account_failure(plan.error());
  if (!*plan) co_return CommandResult(boost::json::value(nullptr));
  co_return CommandResult(json::to_value(**plan));
}

boost::asio::awaitable<CommandResult> cmd_quillop_subscribe(CommandCall call) {
  auto const args = call.args();
  auto plan_code = args.optional<std::string>("planCode");
  if (!plan_code) co_return framework::command_error(plan_code.error());
  auto channel = args.optional<std::string>("channel");
  if (!channel) co_return framework::command_error(channel.error());
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto subscribing = purchase::subscribe(**manager, std::move(*plan_code), std::move(*channel));
  auto subscribed = co_await std::move(subscribing);
  co_return answer(subscribed);
}

boost::asio::awaitable<CommandResult> cmd_quillop_order_status(CommandCall call) {
  auto order_id = call.args().required<std::string>("orderId");
  if (!order_id) co_return framework::command_error(order_id.error());
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto asking = purchase::order_status(**manager, std::move(*order_id));
  auto status = co_await std::move(asking);
  co_return answer(status);
}

boost::asio::awaitable<CommandResult> cmd_quillop_submit_feedback(CommandCall call) {
  auto input = call.args().required<feedback::FeedbackInput>("input");
  if (!input) co_return framework::command_error(input.error());
  auto manager = manager_of(call);
  if (!manager) co_return account_failure(manager.error());
  auto submitting = feedback::submit_feedback(**manager, std::move(*input));
  auto submitted = co_await std::move(submitting);
  co_return answer(submitted);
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
    framework::as_runtime_task("cmd_quillop_relay_catalog", &cmd_quillop_relay_catalog),
    framework::as_runtime_task("cmd_quillop_relay_trial_claim", &cmd_quillop_relay_trial_claim),
    framework::as_runtime_task("cmd_quillop_buy_token_pack", &cmd_quillop_buy_token_pack),
    framework::as_runtime_task("cmd_quillop_payment_channels", &cmd_quillop_payment_channels),
    framework::as_runtime_task("cmd_quillop_purchasable_plan", &cmd_quillop_purchasable_plan),
    framework::as_runtime_task("cmd_quillop_subscribe", &cmd_quillop_subscribe),
    framework::as_runtime_task("cmd_quillop_order_status", &cmd_quillop_order_status),
    framework::as_runtime_task("cmd_quillop_submit_feedback", &cmd_quillop_submit_feedback),
};

}  // namespace

std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::quillop_account
