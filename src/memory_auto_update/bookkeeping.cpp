/*
 * Reads the agents' memory auto-update settings from the configuration on disk and writes a
 * finished batch's time and session count back. Reads take no lock and treat a missing file as
 * having no agents; the write changes the document inside the configuration lock. Readers match
 * workspaces by normalized path identity, while the write finds its agent by id. For a configure
 * request the disk has the last word: the request's workspace is looked up there, and the settings
 * found replace those sent.
 */
#include "memory_auto_update/bookkeeping.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <utility>

#include "config/config_io.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "time/rfc3339.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::memory_auto_update {

namespace {

namespace json_ns = boost::json;
using agent_config::HeartbeatConfig;
using agent_config::MemoryAutoUpdateConfig;

// The "agents" array of "config.json", read without the lock. Nothing when there is no home
// folder, no file, or no array where the agents belong.
std::expected<std::optional<json_ns::value>, std::string> read_config_document() {
  auto const data_folder = identity::quillop_data_dir();
  // For readers no data folder is the same as no agents; record_batch_in_config makes it an error.
  if (!data_folder) return std::nullopt;
  auto text = fs::read_file(*data_folder / "config.json");
  // Only a missing file counts as an empty configuration. Other read failures are reported, so
  // that an unreadable file does not pass for one without agents.
  if (!text) {
    if (fs::is_missing_file(text.error())) return std::nullopt;
    return std::unexpected("read config.json: " + text.error().message());
  }
  // A leading byte order mark is not part of the JSON text, so it is removed before parsing.
  auto parsed = json::parse(fs::strip_bom(*text));
  if (!parsed)
    return std::unexpected("parse config: " +
                           parsed.error().render(json::Rendering::with_position));
  // The whole document is returned; agents_of finds the array in it.
  return std::optional<json_ns::value>(std::move(*parsed));
}

// The result points into the document and is valid only while that document lives.
json_ns::array const* agents_of(json_ns::value const& document) {
  if (!document.is_object()) return nullptr;
  auto const* agents = document.as_object().if_contains("agents");
  if (agents == nullptr || !agents->is_array()) return nullptr;
  return &agents->as_array();
}

// A value of another type is treated like a missing key, while an empty string is returned as it
// is.
std::optional<std::string> text_member(json_ns::object const& object, std::string_view key) {
  auto const* member = object.if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

// Absent, null or unreadable: none, silently.
std::optional<HeartbeatConfig> heartbeat_of(json_ns::object const& agent) {
  auto const* member = agent.if_contains("heartbeat");
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto read = json::from_value<HeartbeatConfig>(*member);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A time that cannot be converted becomes a default date instead of an error, so the bookkeeping
// is still written.
std::string now_rfc3339_numeric(runtime::Clock const& clock) {
  auto const millis = clock.system_now().count();
  auto const value = time::utc_date_time_from_unix_millis(millis).value_or(time::UtcDateTime{});
  return time::format_rfc3339_utc(value, time::UtcDesignator::numeric);
}

// The bookkeeping of one agent object, in place.
void record_in_agent(json_ns::object& agent, std::string const& batch_at,
                     std::uint32_t session_count) {
  auto* member = agent.if_contains("memoryAutoUpdate");
  if (member == nullptr) {
    // With no settings block yet, a full one is written from the defaults plus the two bookkeeping
    // values.
    MemoryAutoUpdateConfig settings;
    settings.last_batch_at = batch_at;
    settings.last_batch_session_count = session_count;
    agent["memoryAutoUpdate"] = agent_config::memory_auto_update_written_form(settings);
    return;
  }
  // A value that is not an object holds no settings to keep bookkeeping beside; turning it
  // into one would switch the feature on by default, so it stays as the interface left it.
  if (!member->is_object()) return;
  auto& object = member->as_object();
  auto read = json::from_value<MemoryAutoUpdateConfig>(*member);
  if (!read) {
    // Settings that do not read are the interface's to mend: only the bookkeeping changes.
    object["lastBatchAt"] = batch_at;
    object["lastBatchSessionCount"] = session_count;
    return;
  }
  // The typed settings pass through their written form, so all their keys are rewritten, not just
  // the two changed here.
  read->last_batch_at = batch_at;
  read->last_batch_session_count = session_count;
  // The eight keys go into the object; members the interface keeps there stay.
  for (auto& [key, value] : agent_config::memory_auto_update_written_form(*read))
    object[key] = std::move(value);
}

}  // namespace

// Copies every field, so the request stays valid after the list of agents is gone.
agent_config::ConfigureMemoryAutoUpdateTaskRequest DiskMemoryAutoUpdateAgent::as_request() const {
  return {.agent_id = agent_id,
          .workspace_path = workspace_path,
          .memory_auto_update = memory_auto_update,
          .heartbeat = heartbeat};
}

// Lists each agent that has an id, a workspace path and readable settings, in file order and
// whether or not it is enabled. Problems with one agent only leave that agent out; an error means
// that the file itself could not be read or parsed.
std::expected<std::vector<DiskMemoryAutoUpdateAgent>, std::string>
load_disk_memory_auto_update_agents() {
  auto document = read_config_document();
  if (!document) return std::unexpected(std::move(document).error());
  std::vector<DiskMemoryAutoUpdateAgent> out;
  if (!*document) return out;
  auto const* agents = agents_of(**document);
  if (agents == nullptr) return out;
  for (auto const& element : *agents) {
    if (!element.is_object()) continue;
    auto const& agent = element.as_object();
    auto id = text_member(agent, "id");
    auto workspace = text_member(agent, "workspacePath");
    // Passed over without a log line, unlike unreadable settings below.
    if (!id || !workspace) continue;
    auto const* settings = agent.if_contains("memoryAutoUpdate");
    // Only an absent key is passed over here; a null goes on to the typed read.
    if (settings == nullptr) continue;
    auto read = json::from_value<MemoryAutoUpdateConfig>(*settings);
    // The warning names the agent and the place of the fault, and the loop goes on, so one bad
    // block does not hide the other agents.
    if (!read) {
      log::unified_log(
          log::LogLevel::warn,
          fmt::format("[memory-auto-update] skipping startup reconcile for agent {}: invalid "
                      "memoryAutoUpdate config: {}",
                      *id, read.error().render(json::Rendering::with_path_and_position)));
      continue;
    }
    // An unreadable heartbeat does not drop the agent; it is listed with none.
    out.push_back(DiskMemoryAutoUpdateAgent{.agent_id = std::move(*id),
                                            .workspace_path = std::move(*workspace),
                                            .memory_auto_update = std::move(*read),
                                            .heartbeat = heartbeat_of(agent)});
  }
  return out;
}

// Finds the first agent of the workspace that is explicitly enabled and has an id. Disabled or
// incomplete agents do not end the search, so a later agent of the same workspace can still be
// found.
std::expected<std::optional<EnabledMemoryAutoUpdateAgent>, std::string>
load_enabled_memory_auto_update_agent_for_workspace(std::string_view workspace_path) {
  auto document = read_config_document();
  if (!document) return std::unexpected(std::move(document).error());
  if (!*document) return std::nullopt;
  auto const* agents = agents_of(**document);
  if (agents == nullptr) return std::nullopt;
  // Both sides of the comparison are normalized, so the spelling in the file need not match the
  // caller's.
  auto const identity = workspace_files::normalize_workspace_path_identity(workspace_path);
  for (auto const& element : *agents) {
    if (!element.is_object()) continue;
    auto const& agent = element.as_object();
    auto workspace = text_member(agent, "workspacePath");
    if (!workspace || workspace_files::normalize_workspace_path_identity(*workspace) != identity)
      continue;
    auto const* settings = agent.if_contains("memoryAutoUpdate");
    if (settings == nullptr || !settings->is_object()) continue;
    auto const* enabled = settings->as_object().if_contains("enabled");
    // The raw value is tested before the typed read, so a default for a missing key cannot pass as
    // an explicit choice. {"enabled": true} passes; {} and {"enabled": "true"} do not.
    if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) continue;
    auto id = text_member(agent, "id");
    // The id is needed later, when record_batch_in_config looks for the agent to update.
    if (!id) continue;
    auto read = json::from_value<MemoryAutoUpdateConfig>(*settings);
    // Here unreadable settings end the search with an error, where the full list would log and go
    // on: the agent is switched on, so passing over it would look like a feature that is off.
    if (!read) {
      return std::unexpected("parse memoryAutoUpdate: " +
                             read.error().render(json::Rendering::with_path_and_position));
    }
    return EnabledMemoryAutoUpdateAgent{.agent_id = std::move(*id),
                                        .memory_auto_update = std::move(*read),
                                        .heartbeat = heartbeat_of(agent)};
  }
  return std::nullopt;
}

// Picks the workspace's agent from the disk list: the first enabled one, else the first of any
// kind. With A disabled and B enabled the result is B; with both disabled it is A.
agent_config::ConfigureMemoryAutoUpdateTaskRequest authoritative_configure_request(
    agent_config::ConfigureMemoryAutoUpdateTaskRequest request,
    std::vector<DiskMemoryAutoUpdateAgent> agents) {
  auto const identity = workspace_files::normalize_workspace_path_identity(request.workspace_path);
  // Points into the by-value list, which lives until this function returns.
  DiskMemoryAutoUpdateAgent const* first = nullptr;
  for (auto const& agent : agents) {
    if (workspace_files::normalize_workspace_path_identity(agent.workspace_path) != identity)
      continue;
    if (agent.memory_auto_update.enabled) return agent.as_request();
    if (first == nullptr) first = &agent;
  }
  if (first != nullptr) return first->as_request();
  // The disk knows no such agent, so only the id and path are kept; the settings and heartbeat
  // sent with the request are not passed on.
  return {.agent_id = std::move(request.agent_id),
          .workspace_path = std::move(request.workspace_path),
          .memory_auto_update = std::nullopt,
          .heartbeat = std::nullopt};
}

// Moves the file read off the calling coroutine's thread. The runtime is held by reference and
// must still exist when the coroutine is first awaited.
boost::asio::awaitable<
    std::expected<agent_config::ConfigureMemoryAutoUpdateTaskRequest, std::string>>
load_authoritative_configure_request(runtime::Runtime& runtime,
                                     agent_config::ConfigureMemoryAutoUpdateTaskRequest request) {
  using Outcome = std::expected<agent_config::ConfigureMemoryAutoUpdateTaskRequest, std::string>;
  // The request moves into the closure, which must be mutable so that it can be moved on from
  // there.
  auto work = runtime.spawn_blocking([request = std::move(request)]() mutable -> Outcome {
    try {
      auto agents = load_disk_memory_auto_update_agents();
      if (!agents) return std::unexpected(std::move(agents).error());
      return authoritative_configure_request(std::move(request), std::move(*agents));
    } catch (std::exception const& failure) {
      // An exception becomes an error text, so the caller has one way of failure to handle.
      return std::unexpected(std::string("memory auto-update config read task failed: ") +
                             failure.what());
    }
  });
  co_return co_await std::move(work);
}

// Success means that the locked write went through, not that an agent was changed: if the agent
// has gone from the file, there is nothing to record and no error.
std::expected<void, std::string> record_batch_in_config(std::string_view agent_id,
                                                        std::uint32_t session_count,
                                                        runtime::Clock const& clock) {
  auto const data_folder = identity::quillop_data_dir();
  if (!data_folder) return std::unexpected("No data dir");
  // Taken before the lock, so waiting for it does not shift the recorded time.
  auto const batch_at = now_rfc3339_numeric(clock);
  // The agent is looked up in the document supplied under the lock, not in one read earlier, so
  // other changes made during the batch are kept.
  auto written = config::config_io::with_config_lock(
      *data_folder / "config.json", config::config_io::Backup::yes,
      [&](json_ns::value& document) -> std::expected<void, std::string> {
        if (!document.is_object()) return {};
        auto* agents = document.as_object().if_contains("agents");
        if (agents == nullptr || !agents->is_array()) return {};
        for (auto& element : agents->as_array()) {
          if (!element.is_object()) continue;
          auto const* id = element.as_object().if_contains("id");
          // The id must be a string and match exactly.
          if (id == nullptr || !id->is_string() || id->as_string() != agent_id) continue;
          record_in_agent(element.as_object(), batch_at, session_count);
          // Only the first agent with this id is updated, even if the file holds a duplicate.
          break;
        }
        return {};
      });
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

}  // namespace quillop::memory_auto_update
