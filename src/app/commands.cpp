/*
 * Holds the table that ties each IPC command name to its function and to the place it runs: the
 * main thread, a runtime task, the blocking pool or the calling thread. The functions check their
 * arguments where they take some, hand the work to another module and turn its result into JSON or
 * an error. A new command needs an entry in the table to be reachable through commands(), and one
 * that blocks belongs on the blocking pool.
 */
#include "app/commands.hpp"

#include "app/cli_sync.hpp"

#include "config/device_identity.hpp"
#include "fs/fsync.hpp"
#include "identity/data_folder.hpp"
#include "log/boot_event.hpp"

#include <array>

#include <boost/json/value.hpp>

namespace quillop::app {
namespace {

using framework::CommandCall;
using framework::CommandResult;
using framework::command_error;

// Success without a value becomes JSON null.
CommandResult from(std::expected<void, std::string> done) {
  if (!done) return command_error(done.error());
  return boost::json::value(nullptr);
}

constexpr std::array kCommands = {
    framework::on_main_thread("cmd_record_renderer_boot_event", &cmd_record_renderer_boot_event),
    framework::as_runtime_task("cmd_fsync_path", &cmd_fsync_path),
    framework::on_blocking_pool("cmd_get_device_id", &cmd_get_device_id),
    framework::on_blocking_pool("cmd_get_device_identity", &cmd_get_device_identity),
    // A constant: answered where the call arrives, without the hop to the main loop.
    framework::in_place("cmd_get_platform", &cmd_get_platform),
    framework::on_blocking_pool("cmd_sync_cli", &cmd_sync_cli),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<framework::Command const> commands() { return kCommands; }

CommandResult cmd_record_renderer_boot_event(CommandCall const& call) {
  auto args = call.args();
  auto stage = args.required<std::string>("stage");
  if (!stage) return command_error(stage.error());
  auto window_label = args.required<std::string>("windowLabel");
  if (!window_label) return command_error(window_label.error());
  auto detail = args.optional<std::string>("detail");
  if (!detail) return command_error(detail.error());
  // There are two layers here: the outer result says whether reading the argument worked, the
  // inner optional whether it was given. A missing detail is thus passed on as no value, distinct
  // from an empty text. The view points into `detail`, which lives until the call returns.
  std::optional<std::string_view> detail_view;
  if (*detail) detail_view = **detail;
  return from(log::record_renderer_boot_event(*stage, *window_label, detail_view));
}

// The call is taken by value so that the coroutine's frame owns it; a reference could dangle once
// the coroutine suspends at the flush.
boost::asio::awaitable<CommandResult> cmd_fsync_path(CommandCall call) {
  auto args = call.args();
  auto path = args.required<std::string>("path");
  if (!path) co_return command_error(path.error());
  auto directory = args.required<bool>("directory");
  if (!directory) co_return command_error(directory.error());
  auto target = *directory ? fs::FsyncTarget::directory : fs::FsyncTarget::file;
  auto work = fs::fsync_path(call.app.runtime(), std::move(*path), target);
  auto done = co_await std::move(work);
  co_return from(std::move(done));
}

CommandResult cmd_get_device_id(CommandCall const&) {
  auto id = config::device_identity::get_or_create_device_id();
  if (!id) return command_error(id.error());
  return boost::json::value(*id);
}

CommandResult cmd_get_device_identity(CommandCall const&) {
  auto identity = config::device_identity::current_device_identity();
  if (!identity) return command_error(identity.error());
  return config::device_identity::to_json(*identity);
}

CommandResult cmd_get_platform(CommandCall const&) { return boost::json::value(platform_text); }

CommandResult cmd_sync_cli(CommandCall const&) {
  // A failure to find the executable is passed in unopened, and sync_cli turns it into its own
  // error text.
  auto synced = cli_sync::sync_cli(identity::home_folder(), cli_sync::running_executable());
  if (!synced) return command_error(synced.error());
  return boost::json::value(*synced);
}

}  // namespace quillop::app
