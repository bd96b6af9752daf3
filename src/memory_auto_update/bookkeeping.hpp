#pragma once

// The memory auto-update code's reads and writes of "config.json": the two loaders of the
// agents' settings, the rule that makes the file authoritative over a configure request, and
// the bookkeeping written back after a batch.
//
// The loaders read without the configuration lock (every writer replaces the file by a
// rename, so a reader sees a whole file); the write goes through `with_config_lock`. All of
// them block on file work: asynchronous callers use the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/agent_config.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::memory_auto_update {

// One agent's memory auto-update state as "config.json" holds it.
struct DiskMemoryAutoUpdateAgent {
  std::string agent_id;
  std::string workspace_path;  // as written in the file
  agent_config::MemoryAutoUpdateConfig memory_auto_update;
  std::optional<agent_config::HeartbeatConfig> heartbeat;

  // The agent as a configure request carrying its settings.
  agent_config::ConfigureMemoryAutoUpdateTaskRequest as_request() const;
};

// The enabled agent of a workspace, as a batch about to run needs it.
struct EnabledMemoryAutoUpdateAgent {
  std::string agent_id;
  agent_config::MemoryAutoUpdateConfig memory_auto_update;
  std::optional<agent_config::HeartbeatConfig> heartbeat;
};

// Every agent with a string "id", a string "workspacePath" and a "memoryAutoUpdate" member,
// in file order. A "memoryAutoUpdate" that does not read (null included) is logged at WARN
// ("[memory-auto-update] skipping startup reconcile for agent {id}: invalid memoryAutoUpdate
// config: {error}") and left out; an unreadable "heartbeat" is none. No home folder or no
// file: an empty list. Errors: "read config.json: {error}", "parse config: {error}".
std::expected<std::vector<DiskMemoryAutoUpdateAgent>, std::string>
load_disk_memory_auto_update_agents();

// The first agent whose "workspacePath" has the workspace's identity, whose
// "memoryAutoUpdate"."enabled" is the JSON value true (absent does not count) and whose "id"
// is a string. None without a home folder, a file or such an agent. Errors: those of the
// other loader, and "parse memoryAutoUpdate: {error}" for the chosen agent's settings.
std::expected<std::optional<EnabledMemoryAutoUpdateAgent>, std::string>
load_enabled_memory_auto_update_agent_for_workspace(std::string_view workspace_path);

// "config.json" wins over a request from the interface: the agent of the request's workspace
// (the first whose settings read as enabled, else the first) replaces the request whole;
// with no agent there the request keeps its agent id and workspace and loses its settings.
// So a configure never arms a task with settings the file does not hold, and a disabled
// agent listed first on a shared workspace cannot switch off what a later one enables.
agent_config::ConfigureMemoryAutoUpdateTaskRequest authoritative_configure_request(
    agent_config::ConfigureMemoryAutoUpdateTaskRequest request,
    std::vector<DiskMemoryAutoUpdateAgent> agents);

// The loader and the rule on `runtime`'s blocking pool. Errors: the loader's, or "memory
// auto-update config read task failed: {cause}" when the blocking work fails.
boost::asio::awaitable<
    std::expected<agent_config::ConfigureMemoryAutoUpdateTaskRequest, std::string>>
load_authoritative_configure_request(runtime::Runtime& runtime,
                                     agent_config::ConfigureMemoryAutoUpdateTaskRequest request);

// After a batch that updated `session_count` sessions: in the first agent whose "id" is
// `agent_id`, sets "lastBatchAt" (the clock's UTC time, "+00:00") and
// "lastBatchSessionCount" under the configuration lock, keeping a "config.json.bak". The
// eight settings keys are written into the "memoryAutoUpdate" object and every other member
// the interface keeps there stays; a missing object is created with the defaults; an object
// whose settings do not read gets only the two bookkeeping keys; a value that is not an
// object is left alone. No such agent: nothing is written. Errors: "No data dir", or the
// configuration writer's text (the old file then stays). Blocking.
std::expected<void, std::string> record_batch_in_config(std::string_view agent_id,
                                                        std::uint32_t session_count,
                                                        runtime::Clock const& clock);

}  // namespace quillop::memory_auto_update
