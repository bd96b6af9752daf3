#include "agent_config/commands.hpp"

#include <boost/json/object.hpp>

#include "agent_config/agent_config.hpp"
#include "json/json.hpp"

namespace quillop::agent_config {

namespace {

// Each agent's on/off state keyed by its id, from the file alone. Keys stay in the order the
// ids first appear in the file; a later entry of the same id replaces the earlier one's value
// in that place. Never an error: what cannot be read means fewer agents.
framework::CommandResult all_agents_status(framework::CommandCall const& /*call*/) {
  boost::json::object answer;
  for (auto const& entry : read_agent_configs_from_disk()) {
    answer[entry.id] = json::to_value(
        AgentStatus{.agent_id = entry.id, .agent_name = entry.name, .enabled = entry.enabled});
  }
  return boost::json::value(std::move(answer));
}

}  // namespace

std::vector<framework::Command> commands() {
  return {framework::on_blocking_pool("cmd_all_agents_status", all_agents_status)};
}

}  // namespace quillop::agent_config
