#pragma once

// The rule substrate every memory workspace carries: `.claude/rules` with the three built-in
// rule files `02-SOUL.md`, `03-USER.md` and `04-MEMORY.md`, and the optional
// `UPDATE_MEMORY.md` stub at the workspace root. Each is created only when missing and never
// rewritten, moved or removed here: once made they belong to the user and the agents. An
// older workspace's unnumbered rule file (`SOUL.md`, ...) stands for its rule just as well.
//
// Every creation is exclusive and never follows a link (a dangling link counts as present),
// so concurrent callers, agents and users never overwrite one another: exactly one creates a
// file, the others find it and report it as present. The folders are reached from the root
// without following links, so a linked `.claude` is refused rather than written through.
// A created file is flushed to the disk; the folder is not.
//
// Plain functions without state or locks; they block on file work, so callers run them on
// the blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::workspace_files::memory_rules {

// The state of one built-in rule file after a call: the name that stands for the rule (the
// numbered one, or the legacy one when only that exists), ".claude/rules/" + that name, and
// whether this call created it.
struct MemoryRuleFileState {
  std::string filename;
  std::string relative_path;
  bool created = false;
};

struct MemoryRuleSubstrateResult {
  MemoryRuleFileState soul;
  MemoryRuleFileState user;
  MemoryRuleFileState memory;
};

// The whole text of `UPDATE_MEMORY.md` and whether this call wrote the stub.
struct UpdateMemoryFileResult {
  std::string content;
  bool created = false;
};

// The initial contents, byte for byte: the three rule files and the stub.
extern std::string_view const kSoulRule;
extern std::string_view const kUserRule;
extern std::string_view const kMemoryRule;
extern std::string_view const kUpdateMemoryStub;

// Makes `.claude`, `.claude/rules` (one level each, mode 0777 less the umask) and every
// missing rule file, in the order soul, user, memory, stopping at the first failure (what it
// made before stays). Requires: `root` is a root `path_safety::validate_workspace_root`
// answered. Failures: the lexical resolution's texts, "{label} is a symlink; refusing to write
// through it", "{label} exists but is not a directory", "metadata {label} failed: ",
// "create {label} failed: " ({label} ".claude" or ".claude/rules"); "{name} is a directory",
// "{name} is a symlink; refusing to use it", "metadata {name} failed: ", "create {name}
// failed: ", "write {name} failed: ", "sync {name} failed: " ({name} the bare file name).
std::expected<MemoryRuleSubstrateResult, std::string> ensure_memory_rule_substrate(
    std::filesystem::path const& root);

// The `UPDATE_MEMORY.md` at `path`, written from the stub when nothing is there. Failures:
// "UPDATE_MEMORY.md is a directory", "UPDATE_MEMORY.md is a symlink; refusing to read it",
// "metadata failed: ", "create failed: ", "write failed: ", "sync failed: ", "read failed: "
// (also for text that is not UTF-8, which is left as it is).
std::expected<UpdateMemoryFileResult, std::string> ensure_update_memory_file_at(
    std::filesystem::path const& path);

// Validates `workspace` into its root, ensures the rule substrate and then the root's
// `UPDATE_MEMORY.md`; the first failure's text, unchanged.
std::expected<UpdateMemoryFileResult, std::string> ensure_update_memory_file_for_workspace(
    std::string_view workspace);

}  // namespace quillop::workspace_files::memory_rules
