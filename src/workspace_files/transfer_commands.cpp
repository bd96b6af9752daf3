/*
 * Turns four named commands into calls on the transfer and files_b64 modules and their results
 * into JSON. Each handler reads its arguments one after another, and the first that is missing or
 * malformed ends the command with that argument's error before any file work starts. Only then are
 * the values moved into a request; a failed request answers its error text the same way. The
 * handlers share no state, and the table at the end is what makes them reachable.
 */
#include "workspace_files/transfer_commands.hpp"

#include "workspace_files/files_b64.hpp"
#include "workspace_files/transfer.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillop::workspace_files {
namespace {

using framework::CommandCall;
using framework::CommandResult;

CommandResult cmd_workspace_copy_paths(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto sources = args.required<std::vector<std::string>>("sourcePaths");
  if (!sources) return framework::command_error(sources.error());
  auto target = args.required<std::string>("targetDir");
  if (!target) return framework::command_error(target.error());
  // Two layers come back: the outer one fails when the argument cannot be read, the inner one is
  // empty when it was not sent. Both have to be looked at, so the default is applied further down.
  auto auto_rename = args.optional<bool>("autoRename");
  if (!auto_rename) return framework::command_error(auto_rename.error());

  // An absent `autoRename` counts as true, so only an explicit false selects `AutoRename::no`. The
  // moves empty the local strings, which is why nothing reads them after this call.
  auto result = transfer::copy_paths({
      .workspace = std::move(*workspace),
      .source_paths = std::move(*sources),
      .target_dir = std::move(*target),
      .auto_rename = auto_rename->value_or(true) ? transfer::AutoRename::yes
                                                 : transfer::AutoRename::no,
      .cancel = call.cancel_flag(),
  });
  if (!result) return framework::command_error(result.error());
  return transfer::to_json(*result);
}

CommandResult cmd_workspace_copy_internal(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto sources = args.required<std::vector<std::string>>("sourcePaths");
  if (!sources) return framework::command_error(sources.error());
  auto target = args.required<std::string>("targetDir");
  if (!target) return framework::command_error(target.error());

  // The request carries no renaming choice, so an `autoRename` sent with this command is never
  // read.
  auto result = transfer::copy_internal({
      .workspace = std::move(*workspace),
      .source_paths = std::move(*sources),
      .target_dir = std::move(*target),
      .cancel = call.cancel_flag(),
  });
  if (!result) return framework::command_error(result.error());
  return transfer::to_json(*result);
}

CommandResult cmd_workspace_import_files_b64(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto files = args.required<std::vector<files_b64::Base64FileEntry>>("files");
  if (!files) return framework::command_error(files.error());
  auto target = args.optional<std::string>("targetDir");
  if (!target) return framework::command_error(target.error());

  // `*target` is still an optional here: an absent `targetDir` is handed on as absent, and no
  // default folder is chosen at this level.
  auto written = files_b64::import_files({
      .workspace = std::move(*workspace),
      .files = std::move(*files),
      .target_dir = std::move(*target),
  });
  if (!written) return framework::command_error(written.error());
  return files_b64::import_result_json(*written);
}

CommandResult cmd_workspace_read_files_b64(CommandCall const& call) {
  auto const args = call.args();
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!paths) return framework::command_error(paths.error());

  auto response = files_b64::read_files_b64(*paths);
  if (!response) return framework::command_error(response.error());
  return files_b64::to_json(*response);
}

}  // namespace

std::vector<framework::Command> transfer_commands() {
  // The string is the name a command is registered under and is independent of the function's
  // name, so renaming the function alone leaves callers unaffected.
  return {
      framework::on_blocking_pool("cmd_workspace_copy_paths", &cmd_workspace_copy_paths),
      framework::on_blocking_pool("cmd_workspace_copy_internal", &cmd_workspace_copy_internal),
      framework::on_blocking_pool("cmd_workspace_import_files_b64",
                                  &cmd_workspace_import_files_b64),
      framework::on_blocking_pool("cmd_workspace_read_files_b64", &cmd_workspace_read_files_b64),
  };
}

}  // namespace quillop::workspace_files
