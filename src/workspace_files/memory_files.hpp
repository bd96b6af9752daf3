#pragma once

// An agent's memory inside a workspace: a fixed family of plain files, and the operations the
// interface runs on them. `CLAUDE.md` and the Markdown rule files in `.claude/rules` are
// loaded by the agent runtime itself ("autoload"); topic notes live in `memory/topics`, daily
// logs (named YYYY-MM-DD) in `memory`, the gardener's files in `memory/gardener`, and the
// memory-update instructions in `UPDATE_MEMORY.md`. A path is a memory file only when
// `classify` accepts it; every operation here refuses any other path.
//
// Paths are workspace-relative texts; a backslash is read as "/" everywhere here, and the
// entries report the text exactly as the caller gave it. Entries are reached through folders
// opened from the root without following links and acted on through the parent's descriptor,
// so a linked `memory` or `.claude` never carries a listing, report or change outside the
// workspace: a listing through one gives nothing, a report fails with "{path} is a symlink;
// refusing to manage it", a change with "{parent} is a symlink; refusing to write through it"
// ({parent} the first linked folder).
//
// Writes carry an optional compare-and-swap guard against the agents' and the memory update
// task's changes (they take no lock, so none is taken here either): the compare happens just
// before the new content is renamed into place.
//
// Plain functions without state or locks; each blocks on file work, so the commands run them
// on the blocking pool. Errors are texts the interface shows unchanged; where one ends in
// ": ", the system's description of the failure follows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillop::json {
template <class T>
class Enum;
}

namespace quillop::runtime {
class Clock;
}

namespace quillop::workspace_files::memory_files {

// The kind of memory a file is. JSON: "autoload", "topic", "daily", "gardener",
// "instruction" (in this order, which the reader's unknown-variant text lists).
enum class MemoryLayer { autoload, topic, daily, gardener, instruction };
quillop::json::Enum<MemoryLayer> const& json_enum(std::type_identity<MemoryLayer>);
std::string_view spelling(MemoryLayer layer);

// What the classification says of one path.
struct MemoryFileClass {
  std::optional<std::uint64_t> budget;  // only for a rule file of a known rule kind
  std::string display_name;
  bool deletable = false;
  bool editable = false;
  MemoryLayer layer = MemoryLayer::autoload;
};

// What is reported about one memory file; JSON keys in the order of the members.
struct MemoryFileEntry {
  MemoryLayer layer = MemoryLayer::autoload;
  std::string relative_path;  // as the caller gave it
  std::string display_name;
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;  // 0 when missing or before the epoch
  std::optional<std::uint64_t> budget_bytes;
  bool deletable = false;
  bool editable = false;
  bool exists = false;
};

// The answer of a read; the size and time are those inspected before the read.
struct MemoryFileContent {
  std::string content;
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
  bool exists = false;
};

// The file as inspected right after a write.
struct MemoryWriteResult {
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
};

// A memory file is read, and written, up to this many bytes.
inline constexpr std::uint64_t kMemoryFileLimitBytes = 2'097'152;
// The agent runtime loads at most this many rule files, so no more are created.
inline constexpr std::size_t kRuleFileLimit = 64;

// The conflict a write answers when the file is not what the caller last saw.
inline constexpr std::string_view kMemoryConflict =
    "MEMORY_CONFLICT: the file was modified by the memory update task";

// Name tests, on bytes. The stem of a name with a Markdown suffix (".md" in any ASCII case,
// longer than the suffix alone); nothing otherwise.
std::optional<std::string_view> markdown_stem(std::string_view name);
// True for a daily log's stem: YYYY-MM-DD with month 01-12 and day 01-31 (any year, any day
// of those in any month).
bool is_daily_stem(std::string_view stem);
// "SOUL", "USER" or "MEMORY" for a rule file name such as 02-SOUL.md or soul.md; nothing for
// any other name.
std::optional<std::string_view> rule_kind(std::string_view file_name);
// "'{path}' is not a manageable memory file".
std::string rejected(std::string_view path);

// The class of `relative_path`, or the refusal: `rejected`, or the item-name check's text
// for a piece that fails it.
std::expected<MemoryFileClass, std::string> classify(std::string_view relative_path);

// The entry of the memory file `relative_path` in `root` (a root that
// `path_safety::validate_workspace_root` answered): "exists" false when nothing is there.
// Failures: the classification's, the lexical resolution's, "stat {path} failed: ", "{path} is
// a symlink; refusing to manage it" (the file, or a folder on its way, is a link), "{path} is
// not a regular file".
std::expected<MemoryFileEntry, std::string> stat_entry(std::filesystem::path const& root,
                                                       std::string_view relative_path);

// The existing, manageable regular files directly in `folder`, in listing order; a missing
// folder, or one reached through a link, gives none. Items that fail any check are left out.
// Failures: the lexical resolution's, "read {folder} failed: ".
std::expected<std::vector<MemoryFileEntry>, std::string> scan_dir(std::filesystem::path const& root,
                                                                  std::string_view folder);

// `entries` ordered by "relativePath", byte by byte; stable.
std::vector<MemoryFileEntry> sorted_by_path(std::vector<MemoryFileEntry> entries);

// Every memory file of the workspace at `workspace`, after the rule substrate is ensured:
// `CLAUDE.md` (always), the rule files, topic notes, daily logs newest first, gardener files,
// `UPDATE_MEMORY.md` (always). The first failure of any step fails the whole list.
std::expected<std::vector<MemoryFileEntry>, std::string> memory_inventory(
    std::string_view workspace);

// The text of a memory file: empty with "exists" false when it is missing. Failures: the
// report's, the no-follow read's (at most `kMemoryFileLimitBytes`), "{path} is not valid UTF-8
// text".
std::expected<MemoryFileContent, std::string> memory_read(std::string_view workspace,
                                                          std::string_view relative_path);

// Replaces an editable memory file with `content`, making missing folders for a new one.
// With `expected`, only while the file holds exactly those bytes: a file that changed, or
// vanished while a non-empty content was expected, answers `kMemoryConflict` and stays as it
// is; an empty expectation also matches a missing file. Failures: the classification's,
// "{path} is read-only", "Content too large", "stat {path} failed: ", "{path} is a symlink;
// refusing to write it", "{path} is not a regular file", the parent folder's texts (see
// `ensure_parent_dir`), the atomic write's, and the report's afterwards (the file is written).
std::expected<MemoryWriteResult, std::string> memory_write(
    std::string_view workspace, std::string_view relative_path, std::string_view content,
    std::optional<std::string_view> expected);

// Creates a new memory file exclusively and flushes it: a rule file (empty; never one with a
// rule kind, at most `kRuleFileLimit`), a topic note or a daily log (from their templates,
// dated by `clock`'s today). Failures: "{file} is a built-in memory rule and is created
// automatically", ".claude/rules already holds 64 files — the runtime only loads that many",
// "'{date}' is not a YYYY-MM-DD date", "Cannot create a daily log dated in the future", "This
// memory layer cannot be created manually", "{path} already exists", "create {path} failed: ",
// "write {path} failed: ", "sync {path} failed: " (the file stays after the last two), the
// classification's and the parent folder's texts.
std::expected<MemoryFileEntry, std::string> memory_create(std::string_view workspace,
                                                          MemoryLayer layer, std::string_view name,
                                                          runtime::Clock const& clock);

// Renames a topic note or a rule file without a rule kind within its folder, never replacing
// an entry at the target (also one that appears meanwhile). Failures: "{path} cannot be
// renamed", "{path} not found", "{target} already exists", "rename {path} failed: ", the
// classification's texts, and "{parent} is a symlink; refusing to write through it".
std::expected<MemoryFileEntry, std::string> memory_rename(std::string_view workspace,
                                                          std::string_view relative_path,
                                                          std::string_view new_name);

// Deletes a deletable memory file: a link is unlinked (its target untouched), a regular file
// goes to the Trash; a missing file is no failure. Failures: "{path} is a built-in memory file
// and cannot be deleted", "stat {path} failed: ", "delete {path} failed: ", "move {path} to
// trash failed: ", "{path} is not a regular file", "{parent} is a symlink; refusing to write
// through it".
std::expected<void, std::string> delete_memory_file(std::string_view workspace,
                                                    std::string_view relative_path);

// `name` itself when it has a Markdown suffix, else `name` + ".md".
std::string with_md_extension(std::string_view name);

// Makes the folders above `relative_path` in `root` that are missing. Failures: "{parent} is
// a symlink; refusing to write through it" (the first linked folder), "{parent} exists but is
// not a directory", "create {parent} failed: ", "metadata {parent} failed: ".
std::expected<void, std::string> ensure_parent_dir(std::filesystem::path const& root,
                                                   std::string_view relative_path);

// Today's date in the system's local zone by `clock`, as YYYY-MM-DD.
std::string today_stamp(runtime::Clock const& clock);

// The text shown for a write's failure: the atomic write's "File changed externally" becomes
// `kMemoryConflict`; every other text stays.
std::string map_conflict(std::string error);

}  // namespace quillop::workspace_files::memory_files
