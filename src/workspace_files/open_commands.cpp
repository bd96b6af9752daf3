/*
 * Checks a path and hands it to the registered opener, for four commands built from two checks and
 * two ways of opening. A command is checked either as a relative path in a workspace or as an
 * absolute path, and the resulting target goes to start_opener. A failure ends the command with
 * that step's text as a command error. The opener comes last, so a refused path starts nothing,
 * and no state is kept between calls.
 */
#include "workspace_files/open_commands.hpp"

#include "framework/shell_open.hpp"
#include "text/white_space.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/system_open.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillop::workspace_files {

namespace {

using framework::CommandCall;
using framework::CommandResult;

enum class Opening { reveal, default_application };

// Revealing has no opener of its own here: the file manager shows the folder that holds the
// entry.
std::expected<void, std::string> start_opener(framework::AppHandle const& app, Opening opening,
                                              std::filesystem::path const& target) {
  // The prefix also leads the text for a missing opener, so the text tells which of the two ways
  // failed.
  std::string const prefix = opening == Opening::reveal ? "open -R failed: " : "open failed: ";
  auto opener = app.try_state<framework::ShellOpen>();
  if (!opener) return std::unexpected(prefix + "no opener is registered");
  // Revealing /w/docs/a.txt opens /w/docs, and revealing /w/docs opens /w. A target without a
  // parent is passed as it is.
  std::filesystem::path const argument =
      opening == Opening::reveal && target.has_parent_path() ? target.parent_path() : target;
  if (auto started = opener->open(argument.native()); !started)
    return std::unexpected(prefix + started.error());
  return {};
}

CommandResult success() { return CommandResult(boost::json::object{{"success", true}}); }

// The call is taken by value so that it lives in the coroutine's frame; a reference could dangle
// when the body runs after its caller has returned.
boost::asio::awaitable<CommandResult> open_workspace_entry(CommandCall call, Opening opening) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto path = args.required<std::string>("path");
  if (!path) co_return framework::command_error(path.error());

  auto root = path_safety::validate_workspace_root(*workspace);
  if (!root) co_return framework::command_error(root.error());
  // A blank path is the root itself.
  auto target = path_safety::resolve_existing_inside_workspace(*root, text::trim(*path));
  if (!target) co_return framework::command_error(target.error());
  if (auto started = start_opener(call.app, opening, *target); !started)
    co_return framework::command_error(started.error());
  co_return success();
}

boost::asio::awaitable<CommandResult> open_absolute_path(CommandCall call, Opening opening) {
  auto const args = call.args();
  auto full_path = args.required<std::string>("fullPath");
  if (!full_path) co_return framework::command_error(full_path.error());
  // Two layers: the outer one holds an error that ends the command, the inner one is empty when no
  // workspace was given and becomes nullopt in the check below.
  auto workspace = args.optional<std::string>("workspace");
  if (!workspace) co_return framework::command_error(workspace.error());

  // A view into full_path, which lives in the frame until the command ends. A blank fullPath has
  // no root to stand for, so it is refused.
  std::string_view const trimmed = text::trim(*full_path);
  if (trimmed.empty()) co_return framework::command_error("fullPath is required");
  auto target = system_open::validate_external_open_path(
      trimmed, *workspace ? std::optional<std::string_view>(**workspace) : std::nullopt);
  if (!target) co_return framework::command_error(target.error());
  if (auto started = start_opener(call.app, opening, *target); !started)
    co_return framework::command_error(started.error());
  co_return success();
}

boost::asio::awaitable<CommandResult> cmd_workspace_open_in_finder(CommandCall call) {
  return open_workspace_entry(std::move(call), Opening::reveal);
}

boost::asio::awaitable<CommandResult> cmd_workspace_open_with_default(CommandCall call) {
  return open_workspace_entry(std::move(call), Opening::default_application);
}

boost::asio::awaitable<CommandResult> cmd_open_path_external(CommandCall call) {
  return open_absolute_path(std::move(call), Opening::reveal);
}

boost::asio::awaitable<CommandResult> cmd_open_path_with_default(CommandCall call) {
  return open_absolute_path(std::move(call), Opening::default_application);
}

}  // namespace

// A new command needs an entry here as well as its function, since the functions sit in the
// unnamed namespace and are reached from outside through this list.
std::vector<framework::Command> open_commands() {
  return {framework::as_runtime_task("cmd_workspace_open_in_finder", &cmd_workspace_open_in_finder),
          framework::as_runtime_task("cmd_workspace_open_with_default", &cmd_workspace_open_with_default),
          framework::as_runtime_task("cmd_open_path_external", &cmd_open_path_external),
          framework::as_runtime_task("cmd_open_path_with_default", &cmd_open_path_with_default)};
}

}  // namespace quillop::workspace_files
