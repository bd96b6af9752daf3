#include "skills/slash_commands.hpp"

#include "skills/slash.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace quillop::skills {

namespace {

using framework::CommandCall;
using framework::CommandResult;

// The listing reads every candidate file and refreshes the workspace's links, so it runs on
// the blocking pool rather than on a runtime worker.
CommandResult cmd_list_slash_commands(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto listed = slash::list_slash_commands(*workspace);
  if (!listed) return framework::command_error(listed.error());
  return CommandResult(slash::to_json(*listed));
}

}  // namespace

std::vector<framework::Command> slash_commands() {
  return {framework::on_blocking_pool("cmd_list_slash_commands", &cmd_list_slash_commands)};
}

}  // namespace quillop::skills
