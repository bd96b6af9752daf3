#pragma once

// The one place that decides whether a path handed in by the interface, the memory tools or
// the task code may be touched. A workspace is named by its root (the canonical folder that
// `validate_workspace_root` answers) plus a path relative to it; files outside any workspace
// are named by absolute paths and checked by `validate_external_read_path` (reads and
// imports) or by the stricter open check of system_open.hpp.
//
// "Lies under" compares whole components: /a/b/c lies under /a/b, /a/bc does not, and a path
// lies under itself. Every failure is an error text that the calling command shows to the
// user unchanged; where a text ends in ": ", the system's description of the error follows.
//
// Every function is synchronous, takes no lock and may run on any thread (an asynchronous
// command body or a blocking worker alike); file-system calls block briefly.

#include "fs/beneath.hpp"
#include "fs/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::workspace_files::path_safety {

// The workspace root for the folder text `workspace`: its canonical absolute path. Fails with
// the shared path check's text (on the text, then on the canonical path, so a root reached
// through a link into a protected folder is refused), "Workspace path is not a directory or
// does not exist: " + `workspace`, "Workspace root canonicalize failed: " + system error,
// "Workspace path is not valid UTF-8", or "Workspace root must not be a filesystem root" for a
// root without any named component ("/").
std::expected<std::filesystem::path, std::string> validate_workspace_root(
    std::string_view workspace);

// `root` joined with `relative` lexically ("." skipped, ".." drops the last component): for
// targets that may not exist yet. Existence is not checked; an empty text gives the root.
// Fails first with "Path contains a NUL byte" or "Path is too long" (`check_path_text`, before
// any other look at the text), then with "Path must be relative to workspace root", "Path
// escapes workspace root" or the shared path check's text (the joined path is checked, the
// joined path is answered). A backslash or "C:" is part of a name here. Linear in the length.
std::expected<std::filesystem::path, std::string> resolve_inside_workspace(
    std::filesystem::path const& root, std::string_view relative);

// The canonical path of the existing entry `relative` in `root`: the lexical join's errors,
// "Workspace root canonicalize failed", "File not found" (also a dangling link) or "Path
// escapes workspace root via symlink". An entry whose real location leaves the workspace is
// still answered when it lies under the data folder's `skills`, `commands` or `agents`
// folder (workspaces link those there).
std::expected<std::filesystem::path, std::string> resolve_existing_inside_workspace(
    std::filesystem::path const& root, std::string_view relative);

// The descriptor forms. A command checks its path texts with the functions above, then
// resolves them beneath the workspace root held open (fs/beneath.hpp) and acts on what it
// resolved, so that a link swapped in after the check cannot carry the act outside. Links that
// stay inside still resolve; so does one into the data folder's `skills`, `commands` or
// `agents` folder, which is then resolved beneath that folder.

// The refusal of a resolution that leaves the workspace.
inline constexpr std::string_view kEscapesViaSymlink = "Path escapes workspace root via symlink";

// An entry (or folder) held open, and where it lies as the kernel names it.
struct HeldPath {
  quillop::fs::UniqueFd fd;  // O_PATH: fstat it, or reopen it (`fs::reopen`) to read
  std::filesystem::path real_path;
};

// What an existing entry is held for.
enum class HeldFor {
  changes,  // O_PATH, with its real location
  reading,  // opened for reading without blocking (O_PATH where reading is refused, so the
            // read step reports it), its real location left empty
};

// The descriptor form of `resolve_existing_inside_workspace`, with its texts: the existing
// entry `relative` opened (a final link followed) beneath `root` ("File not found" when it
// cannot be, "Path escapes workspace root via symlink" when its resolution leaves).
std::expected<HeldPath, std::string> open_existing_inside_workspace(std::filesystem::path const& root,
                                                                    std::string_view relative,
                                                                    HeldFor held_for = HeldFor::changes);

// The folder `folder` (a path `resolve_inside_workspace` answered, or a real location read
// from a descriptor, which may lie in a linked data folder), opened (O_PATH) beneath `root`
// (or beneath that linked folder): `missing_text` when it does not exist or is no folder, "Path escapes workspace root
// via symlink" when its resolution leaves the workspace.
std::expected<HeldPath, std::string> open_folder_inside_workspace(std::filesystem::path const& root,
                                                                  std::filesystem::path const& folder,
                                                                  std::string_view missing_text);

// The folder `folder` (a path `resolve_inside_workspace` answered) held open as
// `open_folder_inside_workspace` holds it, made first with its missing parents (mode 0777 less
// the umask), each made in its parent held open: "Path escapes workspace root via symlink"
// when a folder on the way leads outside, `failure_prefix` + the system's text otherwise.
std::expected<HeldPath, std::string> make_folder_inside_workspace(std::filesystem::path const& root,
                                                                  std::filesystem::path const& folder,
                                                                  std::string_view failure_prefix);

// The entry `entry` (a path `resolve_inside_workspace` answered, not the root) named by its
// parent folder held open and its bare name, for a change made with `*at` calls: the parent's
// failures as `open_folder_inside_workspace`'s. The entry itself is not looked at.
struct HeldEntryPath {
  quillop::fs::HeldEntry entry;
  std::filesystem::path real_folder;
};
std::expected<HeldEntryPath, std::string> open_parent_inside_workspace(std::filesystem::path const& root,
                                                                       std::filesystem::path const& entry,
                                                                       std::string_view missing_text);

// Refuses a name for a new file or folder, first failing rule first: "Name cannot be empty",
// "Name cannot start or end with whitespace", "Name cannot contain path separators or '..'",
// "Name contains invalid characters", "Name contains control characters", "Name cannot be
// only dots", "'<name>' is a reserved Windows filename".
std::expected<void, std::string> validate_item_name(std::string_view name);

// True when the part of `name` before its first dot, trailing dots and blanks stripped, is a
// device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9) in any ASCII case.
bool is_windows_reserved_name(std::string_view name);

// Replaces `target` with `content` through a temporary sibling and a rename
// (`fs::StagedWrite`), so the target is either untouched or wholly replaced. With `expected`, the current content (read up to one
// byte past its length) must equal it just before the rename: "File not found", "Failed to
// read file: " or "File changed externally" otherwise. Other failures: "Cannot determine parent
// directory", "Cannot determine filename", "Failed to create tmp file: ", "Failed to write
// tmp file: ", "Failed to commit write: ". No temporary sibling is left after a failure. The
// temporary is created exclusively and never through a link (a name already taken, say by a
// planted link, moves on to the next counter), and the replacement keeps the permission bits
// of a regular file it replaces; a new file gets 0666 less the umask. Nothing is flushed to
// stable storage. The compare is a check, not a lock: a change made between it and the rename
// is overwritten.
std::expected<void, std::string> write_workspace_file(std::filesystem::path const& target,
                                                      std::string_view content,
                                                      std::optional<std::string_view> expected);

// What `read_workspace_file_no_follow` answers.
struct WorkspaceFileBytes {
  std::filesystem::path canonical_path;
  std::string bytes;
};

// Reads a regular file inside the workspace without following a symbolic link at any level
// below the root: `path` is absolute, or relative to the (canonicalised) root. The entry is
// checked by metadata and real location first, then opened component by component and checked
// again by its handle, so a link or device swapped in meanwhile is refused. At most
// `maximum` + 1 bytes are read. Failures: "Failed to resolve workspace path: ", the lexical
// join's errors, "Attachment not found: ", "Attachment path must not be a symlink",
// "Attachment path must be a regular file", "Attachment path escapes the current workspace",
// the component open's errors, "Failed to inspect opened attachment: ", "Failed to read
// attachment: ", "Attachment exceeds <maximum> bytes".
std::expected<WorkspaceFileBytes, std::string> read_workspace_file_no_follow(
    std::filesystem::path const& root, std::string_view path, std::uint64_t maximum);

// Opens `relative` below the folder `root` for reading, one component at a time, following
// no symbolic link (not even at the root's last component). Failures: "Failed to open
// workspace root: ", "Unsafe workspace path component", "Path contains a NUL byte",
// "Workspace path contains an inaccessible or symlinked directory: ", "Destination filename
// is invalid", "Failed to open attachment: ". Only the file's descriptor outlives the call.
// The file is opened without blocking, so a named pipe swapped in cannot stall the caller.
std::expected<quillop::fs::UniqueFd, std::string> open_relative_file_no_follow(
    std::string_view root, std::filesystem::path const& relative);

// `name` for a system call: fails with "Path contains a NUL byte" when the text holds one
// (the system would read a shorter name). `c_str()` of the answer is the NUL-terminated form.
std::expected<std::string, std::string> component_cstring(std::string_view name);

// The check for an absolute path outside any workspace that is read or imported: the shared
// path check on its text and, when it exists, on its real location. Answers the lexically
// normalised text (not the real location). A path that does not exist yet passes when its
// written form does.
std::expected<std::string, std::string> validate_external_read_path(std::string_view path);

// True when `path` has no named component ("/", "//", "/.."): a file-system root.
bool is_filesystem_root(std::filesystem::path const& path);

// True when the real location `canonical` lies under the canonical `root`, or under the data
// folder's `skills`, `commands` or `agents` folder, which workspaces link to.
bool lies_inside_workspace(std::filesystem::path const& canonical, std::filesystem::path const& root);

// True when `path` lies under `folder`, comparing whole components (an empty trailing
// component of either is ignored).
bool lies_under(std::filesystem::path const& path, std::filesystem::path const& folder);

}  // namespace quillop::workspace_files::path_safety
