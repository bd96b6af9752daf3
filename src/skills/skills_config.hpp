#pragma once

// The two per-user settings that decide which skills are offered: the user's list of
// switched-off skills in `skills-config.json` and the CLI tool registry switch in
// `config.json`, without which "tool-creator" is hidden. Both files belong to others (the
// interface writes them); this side only reads them, afresh on every call, without the
// configuration lock.
//
// Neither reader ever fails or logs: a missing, unreadable or malformed file gives the
// default. Both block briefly on file work and may run on any thread.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::skills::skills_config {

// The system skills the user can never switch off (exact, case-sensitive names).
inline constexpr std::array<std::string_view, 9> kRequiredSystemSkills = {
    "quillop-cli",           "quillop-docs",           "novel-writing",
    "task-alignment",        "task-implement",         "quillop-memory-update",
    "quillop-memory-gardener", "quillop-memory-molt",  "quillop-task-automation",
};

// True exactly for the names of `kRequiredSystemSkills`.
bool is_required_system_skill(std::string_view name);

// The "disabled" list of `data_folder / "skills-config.json"` without the required names, in
// file order, repeats kept. The file must be one JSON object whose "disabled", when given,
// is an array of strings; a repeated "disabled", any other type, a byte-order mark or a file
// that is not a regular file (links followed) or not UTF-8 gives the empty list.
std::vector<std::string> read_disabled_list(std::filesystem::path const& data_folder);

// The boolean "cliToolRegistryEnabled" of `data_folder / "config.json"` (a leading
// byte-order mark skipped); false when absent, not a boolean, given twice or unreadable.
bool read_cli_tool_registry_enabled(std::filesystem::path const& data_folder);

}  // namespace quillop::skills::skills_config
