#pragma once

// The agents of "config.json" as the native side reads them. The interface owns the file;
// this only reads it, never locks or repairs it.

#include <string>
#include <type_traits>
#include <vector>

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::agent_config {

// One element of the "agents" array. Only what the cron code needs is read so far: "id" (a
// required string) and "workspacePath" (a string, empty when missing); other keys are skipped.
struct AgentConfigEntry {
  std::string id;
  std::string workspace_path;
  friend bool operator==(AgentConfigEntry const&, AgentConfigEntry const&) = default;
};

json::Record<AgentConfigEntry> const& json_record(std::type_identity<AgentConfigEntry>);

// The agents, in array order, from "config.json" in the data folder, else "config.json.bak",
// else "config.json.tmp": the first copy that parses as JSON decides, whatever it holds (not
// an object, no "agents" array: an empty list). A missing or unreadable copy, or one that is
// not UTF-8, is passed over silently; one that does not parse is logged at WARN ("[agent]
// Config file \"{path}\" corrupted (invalid JSON), trying next: {error}"); an element that
// does not read is logged ("[agent] Skipping unparseable agent entry: {error}") and left out.
// No home folder: an empty list. Never fails. Blocking: call it off the runtime's workers.
std::vector<AgentConfigEntry> read_agent_configs_from_disk();

}  // namespace quillop::agent_config
