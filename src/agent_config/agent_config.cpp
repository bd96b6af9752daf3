#include "agent_config/agent_config.hpp"

#include <array>
#include <filesystem>
#include <string_view>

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
  for (char const c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<AgentConfigEntry> entries_of(boost::json::value const& config) {
  auto const* object = config.if_object();
  if (object == nullptr) return {};
  auto const* agents = object->if_contains("agents");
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

json::Record<AgentConfigEntry> const& json_record(std::type_identity<AgentConfigEntry>) {
  static auto const description = json::Record<AgentConfigEntry>("AgentConfigEntry")
                                      .required("id", &AgentConfigEntry::id)
                                      .defaulted("workspacePath", &AgentConfigEntry::workspace_path);
  return description;
}

std::vector<AgentConfigEntry> read_agent_configs_from_disk() {
  auto const home = identity::home_folder();
  if (!home) return {};
  auto const data = identity::data_folder_in(*home);
  for (auto const name : kCopies) {
    auto const path = data / name;
    auto const text = fs::read_file(path);
    if (!text || !text::is_valid_utf8(*text)) continue;
    auto const config = json::parse(*text);
    if (!config) {
      log::unified_log(log::LogLevel::warn,
                       fmt::format("[agent] Config file {} corrupted (invalid JSON), trying next: {}", quoted(path),
                                   config.error().render(json::Rendering::with_position)));
      continue;
    }
    // The first copy that parses decides, even when it holds no agents.
    return entries_of(*config);
  }
  return {};
}

}  // namespace quillop::agent_config
