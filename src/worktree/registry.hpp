#pragma once

// The persistent list of the worktrees this program made: "worktrees.json" in the data
// folder, one `WorktreeRecord` per worktree folder. There is no cache: every operation
// loads the file and every change writes the whole list back through a rename, so a reader
// without the registry lock sees the list before or after a change, never half of it.
//
// The registry lock itself belongs to `WorktreeService` (the runtime's fair async mutex);
// functions named `*_locked` in this area expect their caller to hold it.
//
// Plain functions; each blocks its thread on file work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace quillop::worktree {

struct WorktreeRecord {
  std::string id;               // "wt_" + 8 hex digits
  std::string repo_root;        // the main working tree as git prints it
  std::string source_workspace; // the folder the worktree was asked for from
  std::string path;             // the worktree folder
  std::string branch;
  std::string base_branch;      // the main tree's branch at creation, or "HEAD"
  std::string base_commit;
  std::string purpose;          // "session" or "task"
  std::string created_at;       // RFC 3339 UTC, "+00:00"
  std::string last_active_at;

  friend bool operator==(WorktreeRecord const&, WorktreeRecord const&) = default;
};

json::Record<WorktreeRecord> const& json_record(std::type_identity<WorktreeRecord>);

// "session".
std::string default_purpose();

// `<data folder>/worktrees.json`, or nothing without a home folder.
std::optional<std::filesystem::path> registry_path();

// The records in file order. Never fails: a missing or unreadable file gives an empty list
// silently; a file that is not a JSON array logs "[worktree] registry is not a JSON array,
// ignoring file (…)"; elements that are not whole records are dropped with one
// "[worktree] registry salvaged: …" warning. Never writes the file.
std::vector<WorktreeRecord> load_registry();

// Writes `records` (pretty, no final line feed) through "worktrees.json.tmp", flushed before
// the rename, the folder after. Failure: "home dir unavailable" or the system's text; the
// previous file is then intact.
std::expected<void, std::string> save_registry(std::vector<WorktreeRecord> const& records);

// The file's bytes for `records`: the pretty layout, "[]" for none.
std::string registry_text(std::vector<WorktreeRecord> const& records);

// `worktreeMaxCount` of "config.json" read straight from disk: 0 means no limit; 15 when the
// key is absent, null or negative, or the file is missing or does not parse.
std::uint64_t read_worktree_max_count();

}  // namespace quillop::worktree
