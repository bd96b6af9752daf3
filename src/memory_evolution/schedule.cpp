// The evolution jobs' schedule over the maintenance windows, and a configure request turned
// into what the jobs need. Kept apart from the jobs themselves, which take their schedule as
// given.

#include "memory_evolution/configure.hpp"

namespace quillop::memory_evolution {

std::string first_start_at(std::uint32_t interval_minutes,
                           std::optional<agent_config::MemoryAutoUpdateConfig> const& settings,
                           std::optional<agent_config::HeartbeatConfig> const& heartbeat,
                           runtime::Clock const& clock) {
  return memory_auto_update::first_start_at(interval_minutes, settings, heartbeat, clock);
}

task_center::RecurringWindow recurring_window(
    std::optional<agent_config::MemoryAutoUpdateConfig> const& settings,
    std::optional<agent_config::HeartbeatConfig> const& heartbeat) {
  return memory_auto_update::evolution_recurring_window(settings, heartbeat);
}

EvolutionRequest evolution_request(agent_config::ConfigureMemoryEvolutionTasksRequest const& request,
                                   runtime::Clock const& clock) {
  return EvolutionRequest{
      .agent_id = request.agent_id,
      .workspace_id = request.workspace_id,
      .workspace_path = request.workspace_path,
      .runtime = request.runtime,
      .runtime_config = request.runtime_config,
      .mcp_enabled_servers = request.mcp_enabled_servers,
      .enabled = request.enabled,
      .window = recurring_window(request.memory_auto_update, request.heartbeat),
      .first_start_at = [clock = &clock, settings = request.memory_auto_update,
                         heartbeat = request.heartbeat](std::uint32_t interval) {
        return first_start_at(interval, settings, heartbeat, *clock);
      }};
}

}  // namespace quillop::memory_evolution
