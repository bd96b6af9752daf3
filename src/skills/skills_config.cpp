#include "skills/skills_config.hpp"

#include "fs/file_io.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <type_traits>

namespace quillop::skills::skills_config {

namespace {

struct SkillsConfig {
  std::vector<std::string> disabled;
};

// Read with the record reader rather than as a free value: a free value keeps the last of a
// repeated key, where a file that names "disabled" twice must count as unreadable.
json::Record<SkillsConfig> const& json_record(std::type_identity<SkillsConfig>) {
  static auto const record = json::Record<SkillsConfig>("SkillsConfig")
                                 .defaulted("disabled", &SkillsConfig::disabled)
                                 .objects_only();
  return record;
}

struct AppConfigGate {
  bool cli_tool_registry_enabled = false;
};

json::Record<AppConfigGate> const& json_record(std::type_identity<AppConfigGate>) {
  static auto const record = json::Record<AppConfigGate>("AppConfigGate")
                                 .defaulted("cliToolRegistryEnabled", &AppConfigGate::cli_tool_registry_enabled)
                                 .objects_only();
  return record;
}

// The UTF-8 text of a regular file (links followed), or nothing.
std::optional<std::string> read_regular_text_file(std::filesystem::path const& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  auto bytes = fs::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

bool is_required_system_skill(std::string_view name) {
  return std::ranges::find(kRequiredSystemSkills, name) != kRequiredSystemSkills.end();
}

std::vector<std::string> read_disabled_list(std::filesystem::path const& data_folder) {
  auto const content = read_regular_text_file(data_folder / "skills-config.json");
  if (!content) return {};
  auto config = json::from_text<SkillsConfig>(*content);
  if (!config) return {};
  std::erase_if(config->disabled, [](std::string const& name) { return is_required_system_skill(name); });
  return std::move(config->disabled);
}

bool read_cli_tool_registry_enabled(std::filesystem::path const& data_folder) {
  auto const content = read_regular_text_file(data_folder / "config.json");
  if (!content) return false;
  auto const gate = json::from_text<AppConfigGate>(*content, {.byte_order_mark = json::ByteOrderMark::skip});
  return gate && gate->cli_tool_registry_enabled;
}

}  // namespace quillop::skills::skills_config
