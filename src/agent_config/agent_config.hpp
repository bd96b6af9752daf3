#pragma once

// The agents of "config.json" as the native side reads them, and the per-agent settings
// records the memory maintenance code and the interface's configure requests share. The
// interface owns the file; the loader here only reads it, never locks or repairs it.
//
// Reading rules of every record here: it is read from a JSON object alone (no array form);
// keys match exactly, unknown keys are skipped; a value of the wrong JSON type is an error;
// integers are unsigned 32-bit, taken only as integers from 0 to 4294967295 (24.0, -1 and
// 4294967296 are errors); texts (times of day, zones, time stamps) are taken as they stand.
// Where a key is missing and where it holds null are told apart per field below.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

namespace quillop::json {
template <class T>
class Record;
template <class T>
class Enum;
}

namespace quillop::agent_config {

// How a memory evolution job ended: "completed", "skipped", "error", "timeout"; also read
// from an object of exactly one of these keys whose value is null ({"error": null}).
enum class MemoryEvolutionJobStatus { completed, skipped, error, timeout };
json::Enum<MemoryEvolutionJobStatus> const& json_enum(std::type_identity<MemoryEvolutionJobStatus>);

// "memoryAutoUpdate" of an agent. Missing keys take the initial values below; null is an
// error for the first five and "not given" for the last three. Written with all eight keys,
// the last three as null when not given.
struct MemoryAutoUpdateConfig {
  bool enabled = true;                                      // "enabled"
  std::uint32_t interval_hours = 24;                        // "intervalHours"
  std::uint32_t query_threshold = 3;                        // "queryThreshold"
  std::string update_window_start = "21:00";                // "updateWindowStart", "HH:MM"
  std::string update_window_end = "09:00";                  // "updateWindowEnd", "HH:MM"
  std::optional<std::string> update_window_timezone{};        // "updateWindowTimezone", IANA name
  std::optional<std::string> last_batch_at{};                 // "lastBatchAt", RFC 3339
  std::optional<std::uint32_t> last_batch_session_count{};    // "lastBatchSessionCount"
  friend bool operator==(MemoryAutoUpdateConfig const&, MemoryAutoUpdateConfig const&) = default;
};
json::Record<MemoryAutoUpdateConfig> const& json_record(std::type_identity<MemoryAutoUpdateConfig>);

// "memoryEvolution" of an agent: the switch (missing: true; null: error) and the outcome of
// the last gardener and molt runs (missing or null: not given). Only read.
struct MemoryEvolutionConfig {
  bool enabled = true;
  std::optional<std::string> last_gardener_at{};
  std::optional<MemoryEvolutionJobStatus> last_gardener_status{};
  std::optional<std::string> last_gardener_message{};
  std::optional<std::string> last_molt_at{};
  std::optional<MemoryEvolutionJobStatus> last_molt_status{};
  std::optional<std::string> last_molt_message{};
  friend bool operator==(MemoryEvolutionConfig const&, MemoryEvolutionConfig const&) = default;
};
json::Record<MemoryEvolutionConfig> const& json_record(std::type_identity<MemoryEvolutionConfig>);

// A daily span of local time: "start", "end" and "timezone", all three required texts.
struct ActiveHours {
  std::string start{};
  std::string end{};
  std::string timezone{};
  friend bool operator==(ActiveHours const&, ActiveHours const&) = default;
};
json::Record<ActiveHours> const& json_record(std::type_identity<ActiveHours>);

// "09:00" to "21:00" in "Asia/Shanghai".
ActiveHours default_hb_active_hours();

// "heartbeat" of an agent. A missing "activeHours" or "ackMaxChars" gives the default, a
// null one gives none.
struct HeartbeatConfig {
  bool enabled = true;                                       // "enabled"; null: error
  std::uint32_t interval_minutes = 240;                      // "intervalMinutes"; null: error
  std::optional<ActiveHours> active_hours = default_hb_active_hours();  // "activeHours"
  std::optional<std::uint32_t> ack_max_chars = 300;          // "ackMaxChars"
  friend bool operator==(HeartbeatConfig const&, HeartbeatConfig const&) = default;
};
json::Record<HeartbeatConfig> const& json_record(std::type_identity<HeartbeatConfig>);

// One element of the "agents" array: "id" is required (null: error); "name" and
// "workspacePath" are texts, empty when missing; "enabled" false when missing (null is an
// error for all three). The two memory members are checked with the entry (a malformed one
// drops it) and are none when missing or null.
struct AgentConfigEntry {
  std::string id{};
  std::string name{};
  bool enabled = false;
  std::string workspace_path{};
  std::optional<MemoryAutoUpdateConfig> memory_auto_update{};
  std::optional<MemoryEvolutionConfig> memory_evolution{};
  friend bool operator==(AgentConfigEntry const&, AgentConfigEntry const&) = default;
};
json::Record<AgentConfigEntry> const& json_record(std::type_identity<AgentConfigEntry>);

// One agent in the answer of `cmd_all_agents_status`: {"agentId", "agentName", "enabled"},
// always all three, in this order.
struct AgentStatus {
  std::string agent_id{};
  std::string agent_name{};
  bool enabled = false;
  friend bool operator==(AgentStatus const&, AgentStatus const&) = default;
};
json::Record<AgentStatus> const& json_record(std::type_identity<AgentStatus>);

// The `request` of `cmd_configure_memory_auto_update_task`: "agentId" and "workspacePath"
// required; the two settings none when missing or null.
struct ConfigureMemoryAutoUpdateTaskRequest {
  std::string agent_id{};
  std::string workspace_path{};
  std::optional<MemoryAutoUpdateConfig> memory_auto_update{};
  std::optional<HeartbeatConfig> heartbeat{};
  friend bool operator==(ConfigureMemoryAutoUpdateTaskRequest const&,
                         ConfigureMemoryAutoUpdateTaskRequest const&) = default;
};
json::Record<ConfigureMemoryAutoUpdateTaskRequest> const& json_record(
    std::type_identity<ConfigureMemoryAutoUpdateTaskRequest>);

// The `request` of `cmd_configure_memory_evolution_tasks`: "agentId", "workspaceId",
// "workspacePath" and "enabled" required; "runtimeConfig" any JSON value taken whole;
// every element of "mcpEnabledServers" a text. Optional members: none when missing or null.
struct ConfigureMemoryEvolutionTasksRequest {
  std::string agent_id{};
  std::string workspace_id{};
  std::string workspace_path{};
  std::optional<std::string> runtime{};
  std::optional<boost::json::value> runtime_config{};
  std::optional<std::vector<std::string>> mcp_enabled_servers{};
  std::optional<MemoryAutoUpdateConfig> memory_auto_update{};
  std::optional<HeartbeatConfig> heartbeat{};
  bool enabled = false;
  friend bool operator==(ConfigureMemoryEvolutionTasksRequest const&,
                         ConfigureMemoryEvolutionTasksRequest const&) = default;
};
json::Record<ConfigureMemoryEvolutionTasksRequest> const& json_record(
    std::type_identity<ConfigureMemoryEvolutionTasksRequest>);

// The eight-key written form of `settings`, as written back into an agent's
// "memoryAutoUpdate".
boost::json::object memory_auto_update_written_form(MemoryAutoUpdateConfig const& settings);

// The agents, in array order, from "config.json" in the data folder, else "config.json.bak",
// else "config.json.tmp": the first copy that parses as JSON decides, whatever it holds (not
// an object, no "agents" array: an empty list). A missing or unreadable copy, or one that is
// not UTF-8, is passed over silently; one that does not parse is logged at WARN ("[agent]
// Config file \"{path}\" corrupted (invalid JSON), trying next: {error}"); an element that
// does not read is logged ("[agent] Skipping unparseable agent entry: {error}") and left out.
// No home folder: an empty list. Never fails. Blocking: call it off the runtime's workers.
std::vector<AgentConfigEntry> read_agent_configs_from_disk();

}  // namespace quillop::agent_config
