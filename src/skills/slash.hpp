#pragma once

// Slash-command discovery: the commands a workspace offers, merged from five sources in this
// order of precedence: the workspace's command files (`.claude/commands/*.md`), the user's
// command files (the data folder's `commands`), the workspace's skills (`.claude/skills/*`),
// the user's skills (the data folder's `skills`) and eight built-in commands. A command file
// is a Markdown file whose optional YAML front matter names and describes it; a skill is a
// folder whose `SKILL.md` does the same. A name met twice is listed once, the earlier source
// winning. Skills the user switched off and names the capability projection hides for the
// workspace are left out.
//
// Nothing here fails on what it finds: a folder that cannot be listed, a file that cannot be
// read or is not UTF-8, and malformed front matter are simply left out. Every function
// blocks on file work (the listing also refreshes the workspace's links); run it on the
// blocking pool. No state is kept between calls and no lock is taken.

#include <boost/json/fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::skills::slash {

struct ParsedFrontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

enum class Source { custom, skill, builtin };
enum class Scope { project, user };

// One entry of the list. The optional parts are absent for built-ins; `folder_name` is a
// skill's, `file_name` a command file's.
struct SlashCommand {
  std::string name;
  std::string description;
  Source source = Source::custom;
  std::optional<Scope> scope;
  std::optional<std::string> path;
  std::optional<std::string> folder_name;
  std::optional<std::string> file_name;
};

struct SlashCommandsResponse {
  std::vector<SlashCommand> commands;
  // The folder names of the user's skills that were listed, duplicates dropped later included.
  std::vector<std::string> global_skill_folder_names;
};

// Names hidden in one workspace by the data folder's ".capability-projection.json".
struct CapabilityProjectionEntry {
  std::vector<std::string> disabled_skill_names;
  std::vector<std::string> disabled_command_names;
};

// The deepest nesting a front matter may have before it reaches the YAML reader, which
// recurses once per level: deeper text reads as no front matter.
inline constexpr std::size_t kMaxFrontmatterNesting = 128;

// The name and description of the front matter that opens `text`: after leading white space,
// a "---" line, the YAML text, and the first line that is exactly "---" (carriage returns and
// line feeds at its end aside). The YAML must be one mapping; a key counts only when its
// value is a YAML string: a quoted or `!!str` scalar, or a plain one that the YAML 1.2 core
// schema does not resolve to null, a boolean, an integer or a float (other tags are looked
// through). Anything else, a text that does not open or close the block, or YAML that does
// not parse (a repeated key, or nesting deeper than `kMaxFrontmatterNesting`, included)
// gives both parts absent. Never fails and never throws.
ParsedFrontmatter parse_yaml_block(std::string_view text);

// The same reading by the YAML reader alone, without the shortcut `parse_yaml_block` takes
// for front matter of plain "key: value" lines; the tests and the fuzz target hold the two
// to the same answers.
ParsedFrontmatter parse_yaml_block_with_reader(std::string_view text);

// The text of the first "# " heading of a skill file's body (the text after its front
// matter), trimmed; nothing when there is none.
std::optional<std::string> first_heading(std::string_view text);

// Appends an entry for every "*.md" file of `folder` (links followed) that reads as UTF-8,
// named by its front matter or its name without the ".md" endings, unless that name is in
// `hidden`.
void scan_commands_dir(std::filesystem::path const& folder, Scope scope, std::vector<std::string> const& hidden,
                       std::vector<SlashCommand>& list);

// Appends an entry for every folder of `folder` (links followed) whose `SKILL.md` reads as
// UTF-8, named by its front matter, else its first heading, else the folder name. Left out:
// for `Scope::user`, folders named in `disabled`; any whose name or folder name is in `hidden`.
void scan_skills_dir(std::filesystem::path const& folder, Scope scope, std::vector<std::string> const& disabled,
                     std::vector<std::string> const& hidden, std::vector<SlashCommand>& list);

// The hidden names the projection file of `data_folder` gives `workspace` (the text as the
// interface sent it): the first member of "workspaces", in byte order of the names, that is
// `workspace` exactly or, when both resolve, the same folder. Empty lists when `workspace`
// is empty, or the file is missing, malformed or not of "version" 1.
CapabilityProjectionEntry read_capability_projection(std::filesystem::path const& data_folder,
                                                     std::string_view workspace);

// The user's skill folders to leave out: the disabled list, plus "tool-creator" while the
// CLI tool registry is off.
std::vector<std::string> disabled_skill_names_for_slash(std::filesystem::path const& data_folder);

// The whole listing for the interface's `workspace` (empty: none). Refreshes the workspace's
// links first (a failure is logged as "[slash] skill sync failed for {workspace}: {error}").
// Fails with the external path check's text for a refused `workspace`, or "home dir
// unavailable".
std::expected<SlashCommandsResponse, std::string> list_slash_commands(std::string_view workspace);

// {"success": true, "commands": [...], "globalSkillFolderNames": [...]}, keys in this order;
// absent optional parts of an entry are left out.
boost::json::value to_json(SlashCommandsResponse const& response);

}  // namespace quillop::skills::slash
