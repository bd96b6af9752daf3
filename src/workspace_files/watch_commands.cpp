/*
 * Connects the interface's start and stop commands to the application's watcher registry, and
 * supplies the emitter that carries change events back. Each command checks its argument first and
 * then looks the registry up, so a bad argument is reported even when no registry is there.
 */
#include "workspace_files/watch_commands.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <string>
#include <utility>

namespace quillop::workspace_files {

namespace {

using framework::CommandCall;
using framework::CommandResult;

constexpr std::string_view kNotAvailable = "workspace watchers are not available";

CommandResult cmd_workspace_watch_start(CommandCall const& call) {
  auto workspace = call.args().required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto watchers = call.app.try_state<WorkspaceWatchers>();
  if (!watchers) return framework::command_error(kNotAvailable);
  auto handle = watchers->start(*workspace);
  if (!handle) return framework::command_error(handle.error());
  return CommandResult(boost::json::object{{"token", handle->token}, {"eventKey", handle->event_key}});
}

CommandResult cmd_workspace_watch_stop(CommandCall const& call) {
  auto token = call.args().required<std::string>("token");
  if (!token) return framework::command_error(token.error());
  auto watchers = call.app.try_state<WorkspaceWatchers>();
  if (!watchers) return framework::command_error(kNotAvailable);
  // Returns nothing to report, so an unknown or already returned token also answers null.
  watchers->stop(*token);
  return CommandResult(nullptr);
}

}  // namespace

std::vector<framework::Command> watch_commands() {
  return {framework::on_blocking_pool("cmd_workspace_watch_start", &cmd_workspace_watch_start),
          framework::on_blocking_pool("cmd_workspace_watch_stop", &cmd_workspace_watch_stop)};
}

// Holds the application weakly: the application keeps the registry, the registry keeps this
// emitter, and a strong handle would close that circle and keep all of them alive.
ChangeEmitter app_change_emitter(framework::WeakAppHandle app) {
  return [app = std::move(app)](std::string const& event_name,
                                std::string const& root_text) -> std::expected<void, std::string> {
    // The locked handle keeps the application alive until this one emission is done.
    auto handle = app.lock();
    if (!handle) return std::unexpected(std::string("the application has ended"));
    if (!handle->emit(event_name, boost::json::value(root_text)))
      return std::unexpected(fmt::format("invalid event name `{}`", event_name));
    return {};
  };
}

}  // namespace quillop::workspace_files
