/*
 * Connects two IPC commands to `claude_md::read_claude_md` and `claude_md::write_claude_md`. The
 * handlers take their required string arguments, stop at the first that fails and pass error texts
 * on unchanged. Both are registered through `on_blocking_pool`, because the file work below them
 * is synchronous.
 */
#include "workspace_files/claude_md_commands.hpp"

#include "workspace_files/claude_md.hpp"

#include <boost/json/value.hpp>

namespace quillop::workspace_files {
namespace {

using framework::CommandCall;
using framework::CommandResult;
using framework::command_error;

CommandResult cmd_workspace_read_claude_md(CommandCall const& call) {
  auto workspace = call.args().required<std::string>("workspace");
  if (!workspace) return command_error(workspace.error());
  auto read = claude_md::read_claude_md(*workspace);
  if (!read) return command_error(read.error());
  return claude_md::to_json(*read);
}

CommandResult cmd_workspace_write_claude_md(CommandCall const& call) {
  auto args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return command_error(workspace.error());
  auto content = args.required<std::string>("content");
  if (!content) return command_error(content.error());
  if (auto written = claude_md::write_claude_md(*workspace, *content); !written) return command_error(written.error());
  // A finished write has no data to report, so the result is built from a null pointer, while the
  // read answers an object.
  return CommandResult(nullptr);
}

}  // namespace

std::vector<framework::Command> claude_md_commands() {
  return {
      framework::on_blocking_pool("cmd_workspace_read_claude_md", &cmd_workspace_read_claude_md),
      framework::on_blocking_pool("cmd_workspace_write_claude_md", &cmd_workspace_write_claude_md),
  };
}

}  // namespace quillop::workspace_files
