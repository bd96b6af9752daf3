/*
 * Connects the interface's command names to the managed runtime's service and downloader. A call
 * looks up the application's state object, runs one method on it and turns the outcome into a
 * command result, with errors and exceptions both becoming command errors. The sign-in and status
 * commands are plain functions that may block, while the download is a coroutine with its own copy
 * of the same error handling.
 */
#include "managed_codex/commands.hpp"

#include "json/json.hpp"
#include "managed_codex/download.hpp"
#include "managed_codex/service.hpp"

#include <array>
#include <exception>
#include <string>

namespace quillop::managed_codex {
namespace {

using framework::CommandCall;
using framework::CommandResult;

constexpr std::string_view kNoService = "[managed-codex] Managed Codex service is not available";

// Runs `work` with the application's service; a throw becomes `prefix` and its text, the
// way the interface tells a failed task from the runtime's own answers.
template <class Work>
CommandResult with_service(CommandCall const& call, std::string_view prefix, Work work) {
  try {
    auto service = call.app.try_state<ManagedCodexService>();
    // A missing service is an ordinary error without the task-failure prefix; the prefix marks
    // exceptions only.
    if (!service) return framework::command_error(kNoService);
    return work(*service);
  } catch (std::exception const& failure) {
    return framework::command_error(std::string(prefix) + failure.what());
  }
}

// Error texts pass through unchanged, as the service has already worded them. A success type needs
// a JSON conversion that `json::to_value` can find.
template <class T>
CommandResult answer(std::expected<T, std::string> const& result) {
  if (!result) return framework::command_error(result.error());
  return CommandResult(json::to_value(*result));
}

CommandResult cmd_managed_codex_status(CommandCall const& call) {
  return with_service(call, "[managed-codex] status task failed: ",
                      [](ManagedCodexService& service) { return answer(service.status()); });
}

CommandResult cmd_managed_codex_login_start(CommandCall const& call) {
  return with_service(call, "[managed-codex] login start task failed: ",
                      [](ManagedCodexService& service) { return answer(service.login_start()); });
}

CommandResult cmd_managed_codex_login_status(CommandCall const& call) {
  return with_service(call, "[managed-codex] login status task failed: ", [](ManagedCodexService& service) {
    // `login_status` gives a plain value with no error case, so it is converted directly and does
    // not go through `answer`.
    return CommandResult(json::to_value(service.login_status()));
  });
}

CommandResult cmd_managed_codex_login(CommandCall const& call) {
  return with_service(call, "[managed-codex] login task failed: ",
                      [](ManagedCodexService& service) { return answer(service.login_blocking()); });
}

CommandResult cmd_managed_codex_logout(CommandCall const& call) {
  return with_service(call, "[managed-codex] logout task failed: ",
                      [](ManagedCodexService& service) { return answer(service.logout()); });
}

// A coroutine: the download holds no thread while it waits on the download host.
boost::asio::awaitable<CommandResult> cmd_managed_codex_download(CommandCall call) {
  // `call` is taken by value because the coroutine can outlive the caller's arguments; a reference
  // could dangle after the first suspension.
  constexpr std::string_view prefix = "[managed-codex] download task failed: ";
  std::string failure;
  try {
    auto downloader = call.app.try_state<ManagedCodexDownloader>();
    if (!downloader) co_return framework::command_error(kNoService);
    // An asio awaitable starts suspended: the body of `download` runs only at the `co_await`, so
    // the downloader must still exist then.
    auto download = downloader->download();
    auto result = co_await std::move(download);
    co_return answer(result);
  } catch (std::exception const& error) {
    // The text is copied because the exception object ends with the handler, while the answer is
    // built after it.
    failure = error.what();
  }
  co_return framework::command_error(std::string(prefix) + failure);
}

// A handler that blocks belongs under `on_blocking_pool`; under `as_runtime_task` it would hold up
// a runtime thread. A command absent from this table is not part of what `commands` returns.
constexpr std::array kCommands = {
    framework::on_blocking_pool("cmd_managed_codex_status", &cmd_managed_codex_status),
    // The pinned runtime has one version: checking for an update is the status itself.
    framework::on_blocking_pool("cmd_managed_codex_check_update", &cmd_managed_codex_status),
    framework::on_blocking_pool("cmd_managed_codex_login_start", &cmd_managed_codex_login_start),
    framework::on_blocking_pool("cmd_managed_codex_login_status", &cmd_managed_codex_login_status),
    framework::on_blocking_pool("cmd_managed_codex_login", &cmd_managed_codex_login),
    framework::on_blocking_pool("cmd_managed_codex_logout", &cmd_managed_codex_logout),
    framework::as_runtime_task("cmd_managed_codex_download", &cmd_managed_codex_download),
};

}  // namespace

// The span refers to a constant with static storage, so it stays valid for the whole run.
std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::managed_codex
