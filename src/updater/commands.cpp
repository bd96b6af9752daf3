/*
 * Connects the updater's IPC command names to their handlers. The two checks look up the
 * UpdaterService in the application's state, await it and turn its outcome into JSON or a command
 * error. The other three handlers do without the service: two give a fixed answer and one asks the
 * application to restart.
 */
#include "updater/commands.hpp"

#include "log/logger.hpp"
#include "updater/updater.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>

namespace quillop::updater {
namespace {

// Shared by both checks, for an application that holds no UpdaterService.
constexpr std::string_view kNoUpdater = "the updater is not available";

boost::asio::awaitable<framework::CommandResult> check_and_download_update(framework::CommandCall call) {
  auto updater = call.app.try_state<UpdaterService>();
  if (!updater) co_return framework::command_error(kNoUpdater);
  log::unified_log(log::LogLevel::info, "[Updater] Manual update check requested");
  // The outcome has two layers: an error becomes a command error, success without a version
  // answers false, and success with a version answers true once the download is ready.
  auto outcome = co_await updater->check_and_download_silently();
  if (!outcome) co_return framework::command_error(outcome.error());
  if (!*outcome) co_return boost::json::value(false);
  log::unified_log(log::LogLevel::info, "[Updater] Update v" + **outcome + " downloaded and ready");
  co_return boost::json::value(true);
}

boost::asio::awaitable<framework::CommandResult> check_for_update_manually(framework::CommandCall call) {
  auto updater = call.app.try_state<UpdaterService>();
  if (!updater) co_return framework::command_error(kNoUpdater);
  auto outcome = co_await updater->check_for_update_manually();
  if (!outcome) co_return framework::command_error(outcome.error());
  boost::json::object answer{{"status", outcome->status}};
  // The key is left out when there is no version, so callers must test for it.
  if (outcome->version) answer["version"] = *outcome->version;
  co_return boost::json::value(std::move(answer));
}

framework::CommandResult check_pending_update(framework::CommandCall const&) { return boost::json::value(nullptr); }

boost::asio::awaitable<framework::CommandResult> install_pending_update(framework::CommandCall) {
  co_return framework::command_error("install_pending_update is only supported on Windows");
}

// The exit handling stops everything in order and the entry point starts the executable
// again; the answer may not reach a caller that the restart cuts off.
framework::CommandResult restart_app(framework::CommandCall const& call) {
  // Logged before the restart is requested, so the line precedes the shutdown.
  log::unified_log(log::LogLevel::info, "[Updater] Restarting application to apply update...");
  call.app.restart();
  return boost::json::value(nullptr);
}

}  // namespace

// Coroutine handlers are registered as runtime tasks and plain functions on the main thread, so a
// handler that changes its form must change its registration too.
std::vector<framework::Command> commands() {
  return {
      framework::as_runtime_task("check_and_download_update", &check_and_download_update),
      framework::as_runtime_task("check_for_update_manually", &check_for_update_manually),
      framework::on_main_thread("check_pending_update", &check_pending_update),
      framework::as_runtime_task("install_pending_update", &install_pending_update),
      framework::on_main_thread("restart_app", &restart_app),
  };
}

}  // namespace quillop::updater
