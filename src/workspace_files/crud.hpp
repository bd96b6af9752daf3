#pragma once

// Creating, renaming and moving entries inside one workspace. Nothing here replaces an entry
// that exists: create and rename refuse an occupied name, a move takes the first free
// numbered name ("report (2).pdf"). The occupancy test and the change are two steps, so the
// change itself is exclusive too (an exclusive create, a rename that refuses to replace): an
// entry that appears between them is left alone and the caller gets the occupied answer.
//
// Paths in answers are relative to the canonical root, "/" between components. Besides the
// lexical checks of path_safety, every folder a change lands in is resolved beneath the root
// held open and the change is made in that held folder by its bare name, so a link such as
// `docs -> ~`, planted or swapped in meanwhile, cannot carry a change outside.
//
// Synchronous and lock-free; call from a blocking-pool thread.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillop::workspace_files::crud {

// The answer of both create commands.
struct CreateResult {
  std::string path;
};

// The answer of the rename.
struct RenameResult {
  std::string new_path;
};

struct MovedFile {
  std::string old_path;
  std::string new_path;
};

// Failures of single sources are listed in `errors`, in the order of the sources.
struct MoveResult {
  std::vector<MovedFile> moved_files;
  std::vector<std::string> errors;
};

enum class EntryKind { file, folder };

// `path` below `root` as text ("\" turned into "/"), or the whole path when it does not lie
// under the root (backslashes kept); invalid UTF-8 replaced by U+FFFD either way.
std::string relativize(std::filesystem::path const& path, std::filesystem::path const& root);

// True when any entry exists at `path`, read without following a link (a dangling link
// occupies its name); false when the entry cannot be read for any reason.
bool slot_occupied(std::filesystem::path const& path);

// `name` with " (n)" before its extension: the extension starts at the last dot unless that
// dot is the first character ("a.tar.gz" -> "a.tar (1).gz", ".env" -> ".env (1)").
std::string numbered_name(std::string_view name, unsigned n);

// Creates an empty file or a folder called `name` (trimmed) in `parent_dir` (trimmed,
// relative to the root). Fails with the name check's text, the root check's text, the path
// resolution's text, "Parent directory does not exist", "File already exists" or "Folder
// already exists", "Path escapes workspace root via symlink", "Failed to create file: " or
// "Failed to create folder: " + system error.
std::expected<CreateResult, std::string> create_entry(std::string_view workspace,
                                                      std::string_view parent_dir,
                                                      std::string_view name, EntryKind kind);

// Renames the entry `old_path` (trimmed) to `new_name` (trimmed) in its own folder; a link is
// renamed itself. Fails with the name, root and path checks' texts, "File or folder not
// found", "No parent directory", "Target name already exists", "Path escaped workspace" (the
// root itself is never renamed), "Path escapes workspace root via symlink" or "Rename failed: "
// + system error.
std::expected<RenameResult, std::string> rename_entry(std::string_view workspace,
                                                      std::string_view old_path,
                                                      std::string_view new_name);

// Moves each source (trimmed) into `target_dir` (trimmed), one after another. Whole-call
// failures: "sourcePaths is required", the root and path checks' texts, "Target must be an
// existing directory", "Path escapes workspace root via symlink". Each failing source adds one
// message and the rest go on: "Invalid source <t>: <check's text>", "Not found: <t>", "Cannot
// move folder into itself: <t>", "Cannot determine filename for <t>", "Too many name
// collisions in target for <t>", "Move <t> failed: <system error>", and "Cancelled: <t>" for
// each source not reached once `cancel` is set (checked before each source). A source already
// in the target folder is left where it is and reported nowhere.
std::expected<MoveResult, std::string> move_entries(std::string_view workspace,
                                                    std::vector<std::string> const& source_paths,
                                                    std::string_view target_dir,
                                                    std::atomic<bool> const* cancel = nullptr);

// The exclusive changes the operations above end with, for callers that checked already.
// `occupied` means an entry held the name at the moment of the change; nothing was touched.
struct ChangeFailure {
  enum class Kind { occupied, system };
  Kind kind = Kind::system;
  std::error_code error;
};

// An empty file, mode 0666 less the umask; an entry of any kind at `path`, a dangling link
// included, is never opened or truncated.
std::expected<void, ChangeFailure> create_file_exclusively(std::filesystem::path const& path);

// A folder, mode 0777 less the umask; its parent must exist.
std::expected<void, ChangeFailure> create_folder_exclusively(std::filesystem::path const& path);

// The system's renameat2 with RENAME_NOREPLACE, or a stand-in for tests.
using RenameCall = int (*)(int, char const*, int, char const*, unsigned);

// Renames `from` to `to` unless `to` is occupied. Where the file system cannot refuse a
// replacement itself (EINVAL, ENOSYS), `to` is tested and a plain rename follows, which leaves
// the short window between them open.
std::expected<void, ChangeFailure> rename_without_replacing(std::filesystem::path const& from,
                                                            std::filesystem::path const& to,
                                                            RenameCall call = nullptr);

}  // namespace quillop::workspace_files::crud
