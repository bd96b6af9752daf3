/*
 * Tells the JSON codec how the agent settings types are read and written, and loads the agent list
 * from the stored configuration. Each json_record or json_enum overload hands out one
 * function-local static description, and descriptions build on each other: reading an
 * AgentConfigEntry also uses those of its two memory settings and of the job status. The loader
 * locates the data folder, tries the copies in turn and passes the first parsed value to
 * entries_of, which converts the array element by element. Trouble on the way shows as a log line
 * or a shorter list, not as an error to the caller.
 */
#include "agent_config/agent_config.hpp"

#include <array>
#include <filesystem>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace quillop::agent_config {

namespace {

// The copies in the order they are trusted: the file itself, the backup the interface keeps
// beside it, and the temporary of an interrupted write.
constexpr std::array<std::string_view, 3> kCopies = {"config.json", "config.json.bak", "config.json.tmp"};

// The path between double quotes, with a quote or backslash inside it escaped.
std::string quoted(std::filesystem::path const& path) {
  std::string out = "\"";
  // Only quotes and backslashes gain a backslash, so a file named a"b comes out as "a\"b"; other
  // characters, line breaks included, pass through unchanged.
  for (char const c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Converts each element on its own, so one bad entry does not cost the others:
// [{"id":"a"},{"name":"b"},{"id":"c"}] yields a and c, with one warning for the element without an
// id. Entries that share an id are all kept.
std::vector<AgentConfigEntry> entries_of(boost::json::value const& config) {
  auto const* object = config.if_object();
  if (object == nullptr) return {};
  auto const* agents = object->if_contains("agents");
  // The array test has to come before get_array below, which does not check the kind of the value
  // itself.
  if (agents == nullptr || !agents->is_array()) return {};
  std::vector<AgentConfigEntry> entries;
  for (auto const& element : agents->get_array()) {
    auto entry = json::from_value<AgentConfigEntry>(element);
    if (!entry) {
      log::unified_log(log::LogLevel::warn,
                       "[agent] Skipping unparseable agent entry: " + entry.error().render(json::Rendering::message_only));
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

json::Enum<MemoryEvolutionJobStatus> const& json_enum(std::type_identity<MemoryEvolutionJobStatus>) {
  // The enumerators carry no spelling of their own, so a new one needs a row here before it can be
  // read or written as text.
  static json::Enum<MemoryEvolutionJobStatus> const description(
      "MemoryEvolutionJobStatus", {{MemoryEvolutionJobStatus::completed, "completed"},
                                   {MemoryEvolutionJobStatus::skipped, "skipped"},
                                   {MemoryEvolutionJobStatus::error, "error"},
                                   {MemoryEvolutionJobStatus::timeout, "timeout"}});
  return description;
}

// A null bound, interval or switch is refused (the codecs read null as a wrong type), while
// the three optional members read null as "not given"; all eight are written, none as null.
json::Record<MemoryAutoUpdateConfig> const& json_record(std::type_identity<MemoryAutoUpdateConfig>) {
  // Plain auto keeps a record of its own, so the reference returned below stays valid after the
  // chain's temporary is gone. As an example of the defaults, {"intervalHours": 6} reads as
  // enabled, 6 hours, threshold 3, a window from "21:00" to "09:00" and three members not given.
  static auto const description =
      json::Record<MemoryAutoUpdateConfig>("MemoryAutoUpdateConfig")
          .objects_only()
          .defaulted("enabled", &MemoryAutoUpdateConfig::enabled)
          .defaulted("intervalHours", &MemoryAutoUpdateConfig::interval_hours)
          .defaulted("queryThreshold", &MemoryAutoUpdateConfig::query_threshold)
          .defaulted("updateWindowStart", &MemoryAutoUpdateConfig::update_window_start)
          .defaulted("updateWindowEnd", &MemoryAutoUpdateConfig::update_window_end)
          .optional("updateWindowTimezone", &MemoryAutoUpdateConfig::update_window_timezone, json::Skip::never)
          .optional("lastBatchAt", &MemoryAutoUpdateConfig::last_batch_at, json::Skip::never)
          .optional("lastBatchSessionCount", &MemoryAutoUpdateConfig::last_batch_session_count, json::Skip::never);
  return description;
}

json::Record<MemoryEvolutionConfig> const& json_record(std::type_identity<MemoryEvolutionConfig>) {
  // No key is required, so {} reads as enabled with no recorded runs. A value of the wrong type,
  // such as a status of 5, fails this record and with it the whole agent entry that holds it.
  static auto const description = json::Record<MemoryEvolutionConfig>("MemoryEvolutionConfig")
                                      .objects_only()
                                      .defaulted("enabled", &MemoryEvolutionConfig::enabled)
                                      .optional("lastGardenerAt", &MemoryEvolutionConfig::last_gardener_at)
                                      .optional("lastGardenerStatus", &MemoryEvolutionConfig::last_gardener_status)
                                      .optional("lastGardenerMessage", &MemoryEvolutionConfig::last_gardener_message)
                                      .optional("lastMoltAt", &MemoryEvolutionConfig::last_molt_at)
                                      .optional("lastMoltStatus", &MemoryEvolutionConfig::last_molt_status)
                                      .optional("lastMoltMessage", &MemoryEvolutionConfig::last_molt_message);
  return description;
}

json::Record<ActiveHours> const& json_record(std::type_identity<ActiveHours>) {
  // There is no fallback per key: a span with "start" and "end" but no "timezone" is an error and
  // does not borrow the zone of default_hb_active_hours. The times are not checked here, so
  // "25:99" reads without complaint.
  static auto const description = json::Record<ActiveHours>("ActiveHours")
                                      .objects_only()
                                      .required("start", &ActiveHours::start)
                                      .required("end", &ActiveHours::end)
                                      .required("timezone", &ActiveHours::timezone);
  return description;
}

// The member initializer of HeartbeatConfig::active_hours calls this, so a HeartbeatConfig made in
// code starts with these hours just as one read from {} does.
ActiveHours default_hb_active_hours() {
  return ActiveHours{.start = "09:00", .end = "21:00", .timezone = "Asia/Shanghai"};
}

// "activeHours" and "ackMaxChars" are defaulted optionals: a missing key keeps the default
// the member starts with, and null reads as none through the optional's codec.
json::Record<HeartbeatConfig> const& json_record(std::type_identity<HeartbeatConfig>) {
  // Three cases for the hours: {} gives 09:00 to 21:00, {"activeHours": null} gives none, and
  // {"activeHours": {"start": "08:00"}} is an error, because a given span must be complete.
  static auto const description = json::Record<HeartbeatConfig>("HeartbeatConfig")
                                      .objects_only()
                                      .defaulted("enabled", &HeartbeatConfig::enabled)
                                      .defaulted("intervalMinutes", &HeartbeatConfig::interval_minutes)
                                      .defaulted("activeHours", &HeartbeatConfig::active_hours)
                                      .defaulted("ackMaxChars", &HeartbeatConfig::ack_max_chars);
  return description;
}

json::Record<AgentConfigEntry> const& json_record(std::type_identity<AgentConfigEntry>) {
  // An agent is off unless its entry says otherwise: {"id": "a"} reads as a disabled agent with an
  // empty name and path, whereas the nested settings records start enabled.
  static auto const description = json::Record<AgentConfigEntry>("AgentConfigEntry")
                                      .objects_only()
                                      .required("id", &AgentConfigEntry::id)
                                      .defaulted("name", &AgentConfigEntry::name)
                                      .defaulted("enabled", &AgentConfigEntry::enabled)
                                      .defaulted("workspacePath", &AgentConfigEntry::workspace_path)
                                      .optional("memoryAutoUpdate", &AgentConfigEntry::memory_auto_update)
                                      .optional("memoryEvolution", &AgentConfigEntry::memory_evolution);
  return description;
}

json::Record<AgentStatus> const& json_record(std::type_identity<AgentStatus>) {
  // On reading, a missing "enabled" is an error here and does not fall back to the member's
  // initial false.
  static auto const description = json::Record<AgentStatus>("AgentStatus")
                                      .objects_only()
                                      .required("agentId", &AgentStatus::agent_id)
                                      .required("agentName", &AgentStatus::agent_name)
                                      .required("enabled", &AgentStatus::enabled);
  return description;
}

json::Record<ConfigureMemoryAutoUpdateTaskRequest> const& json_record(
    std::type_identity<ConfigureMemoryAutoUpdateTaskRequest>) {
  using Request = ConfigureMemoryAutoUpdateTaskRequest;
  // Leaving a setting out differs from sending it empty: without "heartbeat" the member is none,
  // while "heartbeat": {} gives a HeartbeatConfig filled with its defaults. The same holds for
  // "memoryAutoUpdate".
  static auto const description = json::Record<Request>("ConfigureMemoryAutoUpdateTaskRequest")
                                      .objects_only()
                                      .required("agentId", &Request::agent_id)
                                      .required("workspacePath", &Request::workspace_path)
                                      .optional("memoryAutoUpdate", &Request::memory_auto_update)
                                      .optional("heartbeat", &Request::heartbeat);
  return description;
}

json::Record<ConfigureMemoryEvolutionTasksRequest> const& json_record(
    std::type_identity<ConfigureMemoryEvolutionTasksRequest>) {
  using Request = ConfigureMemoryEvolutionTasksRequest;
  // The request's own "enabled" must be given, unlike the switches inside its nested settings,
  // which have defaults. An empty "mcpEnabledServers" list reads as a list with no elements and
  // stays distinct from a missing one, which reads as none.
  static auto const description = json::Record<Request>("ConfigureMemoryEvolutionTasksRequest")
                                      .objects_only()
                                      .required("agentId", &Request::agent_id)
                                      .required("workspaceId", &Request::workspace_id)
                                      .required("workspacePath", &Request::workspace_path)
                                      .optional("runtime", &Request::runtime)
                                      .optional("runtimeConfig", &Request::runtime_config)
                                      .optional("mcpEnabledServers", &Request::mcp_enabled_servers)
                                      .optional("memoryAutoUpdate", &Request::memory_auto_update)
                                      .optional("heartbeat", &Request::heartbeat)
                                      .required("enabled", &Request::enabled);
  return description;
}

boost::json::object memory_auto_update_written_form(MemoryAutoUpdateConfig const& settings) {
  // The object belongs to the temporary value made here, so it has to be returned by value; a
  // reference would dangle. as_object throws on any other kind of value, so this relies on the
  // record being written as an object.
  return json::to_value(settings).as_object();
}

std::vector<AgentConfigEntry> read_agent_configs_from_disk() {
  auto const home = identity::home_folder();
  if (!home) return {};
  auto const data = identity::data_folder_in(*home);
  for (auto const name : kCopies) {
    auto const path = data / name;
    auto const text = fs::read_file(path);
    // Tested before parsing, so a copy with broken encoding never reaches the warning below. An
    // empty file does get through, being valid UTF-8, and is then reported as invalid JSON.
    if (!text || !text::is_valid_utf8(*text)) continue;
    auto const config = json::parse(*text);
    if (!config) {
      // With a truncated "config.json" and an intact "config.json.bak", this logs one warning for
      // the first and the agents come from the second.
      log::unified_log(log::LogLevel::warn,
                       fmt::format("[agent] Config file {} corrupted (invalid JSON), trying next: {}", quoted(path),
                                   config.error().render(json::Rendering::with_position)));
      continue;
    }
    // The first copy that parses decides, even when it holds no agents.
    return entries_of(*config);
  }
  // Reached when no copy could be read and parsed. The caller gets the same empty list as for a
  // configuration without agents, so it cannot tell the two apart from the result.
  return {};
}

}  // namespace quillop::agent_config
