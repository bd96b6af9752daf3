/*
 * Answers the Grok sign-in commands by passing them to the shared manager. A handler reads its
 * arguments, looks the manager up through the application state, awaits one manager operation and
 * turns the value or the error into JSON. The handlers keep no state of their own: what outlives a
 * call lives in the manager, and the table at the end ties the command names to the handlers.
 */
#include "grok_auth/commands.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "grok_auth/service.hpp"
#include "json/json.hpp"

namespace quillop::grok_auth {

namespace {

using framework::CommandCall;
using framework::CommandResult;

CommandResult failure(GrokAuthError const& error) { return std::unexpected(json::to_value(error)); }

// The lookup can fail in two ways: the service is not registered, which gives an internal error
// here, or the service itself reports why it has no manager.
std::expected<std::shared_ptr<GrokAuthManager>, GrokAuthError> manager_of(CommandCall const& call) {
  auto service = call.app.try_state<GrokAuthService>();
  if (!service) return std::unexpected(GrokAuthError::make(GrokAuthErrorCode::internal, "Grok 登录服务不可用"));
  return service->manager();
}

// Success becomes a JSON null, so a command without a payload still answers with a value.
CommandResult done(std::expected<void, GrokAuthError> const& result) {
  if (!result) return failure(result.error());
  return CommandResult(boost::json::value(nullptr));
}

boost::asio::awaitable<CommandResult> cmd_grok_login_start(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return failure(manager.error());
  // The coroutine frame keeps its own shared pointer, so the manager stays alive while the call
  // below is suspended.
  auto held = *manager;
  auto view = co_await held->start_device_login();
  if (!view) co_return failure(view.error());
  co_return CommandResult(json::to_value(*view));
}

boost::asio::awaitable<CommandResult> cmd_grok_login_status(CommandCall call) {
  // The argument is checked before the manager is looked up, so a sessionId that cannot be read is
  // reported as such even when the service is unavailable.
  auto id = call.args().required<std::string>("sessionId");
  if (!id) co_return framework::command_error(id.error());
  auto manager = manager_of(call);
  if (!manager) co_return failure(manager.error());
  auto held = *manager;
  auto view = co_await held->get_login_status(std::move(*id));
  if (!view) co_return failure(view.error());
  co_return CommandResult(json::to_value(*view));
}

boost::asio::awaitable<CommandResult> cmd_grok_login_cancel(CommandCall call) {
  auto id = call.args().required<std::string>("sessionId");
  if (!id) co_return framework::command_error(id.error());
  auto manager = manager_of(call);
  if (!manager) co_return failure(manager.error());
  auto held = *manager;
  auto cancelled = co_await held->cancel_login(std::move(*id));
  co_return done(cancelled);
}

boost::asio::awaitable<CommandResult> cmd_grok_auth_status(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return failure(manager.error());
  auto held = *manager;
  auto status = co_await held->auth_status();
  if (!status) co_return failure(status.error());
  co_return CommandResult(json::to_value(*status));
}

// The status's common case, where the call arrives: the store read cleanly (or failed to be
// read) without its lock. A damaged store goes to the task, whose load repairs it. The text is
// what the bridge writes for the task's value of the same store.
std::optional<framework::CommandTextResult> try_grok_auth_status(CommandCall const& call) {
  auto manager = manager_of(call);
  if (!manager) return std::unexpected(json::to_value(manager.error()));
  auto status = (*manager)->try_auth_status_text_unlocked();
  // Three outcomes are nested here: an empty optional hands the call to the task, an inner error
  // is answered at once, and otherwise the finished text is moved out.
  if (!status) return std::nullopt;
  if (!*status) return std::unexpected(json::to_value(status->error()));
  return std::move(**status);
}

boost::asio::awaitable<CommandResult> cmd_grok_logout(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return failure(manager.error());
  auto held = *manager;
  auto out = co_await held->logout();
  co_return done(out);
}

boost::asio::awaitable<CommandResult> cmd_grok_fetch_models(CommandCall call) {
  auto manager = manager_of(call);
  if (!manager) co_return failure(manager.error());
  auto held = *manager;
  auto listing = held->fetch_models();
  auto models = co_await std::move(listing);
  if (!models) co_return failure(models.error());
  // The model list is a JSON value already and goes out unconverted.
  co_return CommandResult(std::move(*models));
}

boost::asio::awaitable<CommandResult> cmd_grok_verify_account(CommandCall call) {
  // The service is needed here besides its manager, for the sidecar lookup, so manager_of would
  // not be enough.
  auto service = call.app.try_state<GrokAuthService>();
  if (!service) co_return failure(GrokAuthError::make(GrokAuthErrorCode::internal, "Grok 登录服务不可用"));
  auto manager = service->manager();
  if (!manager) co_return failure(manager.error());
  auto held = *manager;
  auto verifying = held->verify_account(service->global_sidecar_url());
  auto result = co_await std::move(verifying);
  if (!result) co_return failure(result.error());
  co_return CommandResult(json::to_value(*result));
}

// The status entry pairs the in-place attempt with the task that takes over when the attempt
// returns nothing. The array has static storage, so the span from commands() stays valid for the
// whole run.
constexpr std::array kCommands{
    framework::as_runtime_task("cmd_grok_login_start", &cmd_grok_login_start),
    framework::as_runtime_task("cmd_grok_login_status", &cmd_grok_login_status),
    framework::as_runtime_task("cmd_grok_login_cancel", &cmd_grok_login_cancel),
    framework::in_place_text_or_runtime_task("cmd_grok_auth_status", &try_grok_auth_status,
                                             &cmd_grok_auth_status),
    framework::as_runtime_task("cmd_grok_logout", &cmd_grok_logout),
    framework::as_runtime_task("cmd_grok_fetch_models", &cmd_grok_fetch_models),
    framework::as_runtime_task("cmd_grok_verify_account", &cmd_grok_verify_account),
};

}  // namespace

std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::grok_auth
