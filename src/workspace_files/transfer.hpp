#pragma once

// Copies into a workspace: files and folders from anywhere the shared path check admits (the
// outside copy), and from one place of a workspace to another (the inside copy).
//
// Names. A copy keeps its source's name when nothing occupies it in the target folder (a
// dangling link occupies its name too); otherwise, with auto-rename, it takes the first free
// name of stem + "_" + n + extension for n = 1 to 9999, the name split at its last "."
// unless that dot is its first character (report.pdf -> report_1.pdf, archive.tar.gz ->
// archive.tar_1.gz, .env -> .env_1, Makefile -> Makefile_1).
//
// What is never carried into a workspace: symbolic links inside a copied folder (never
// followed either), named pipes, sockets and devices (never opened, so a pipe cannot stall
// the copy), and entries the shared path check refuses (a home folder copied whole leaves its
// `.ssh` and the data folder's `credentials` behind). Each skipped entry gives one warning
// line naming it.
//
// Nothing is ever replaced: the item a copy creates at the top of the target folder is
// created exclusively, and when another writer took the chosen name meanwhile the next free
// name is used (or, without auto-rename, the name counts as taken). Entries inside a new
// folder are created exclusively too. A copy that fails part-way leaves what it copied.
//
// Every function is synchronous, blocks on the file system and takes no lock: call it on a
// blocking-pool thread. Paths reported back are relative to the workspace root, with "/"
// between components and invalid UTF-8 replaced by U+FFFD.

#include <boost/json/fwd.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::workspace_files::transfer {

enum class AutoRename { no, yes };

// One item a copy created.
struct CopiedFile {
  std::string source_path;  // the source as the caller passed it
  std::string target_path;  // relative to the workspace root
  bool renamed = false;     // it got a numbered name because its own was taken
  friend bool operator==(CopiedFile const&, CopiedFile const&) = default;
};

// {"sourcePath","targetPath","renamed"} in this order.
boost::json::value to_json(CopiedFile const& file);

// What a copy command answers: each source either copied or named in `errors` as
// source + ": " + the reason, in the order of the request.
struct CopyResult {
  std::vector<CopiedFile> copied_files;
  std::vector<std::string> errors;
};

// {"success":true,"copiedFiles","errors"} in this order.
boost::json::value to_json(CopyResult const& result);

// The name a copy will take and whether it differs from the proposal.
struct ChosenName {
  std::string name;
  bool renamed = false;
  friend bool operator==(ChosenName const&, ChosenName const&) = default;
};

// True when anything exists at `path`, read without following a link; any failure of that
// read counts as free.
bool slot_occupied(std::filesystem::path const& path);

// `name` split for numbering: {stem, extension}, the extension keeping its dot and empty
// when the name has no dot after its first character.
std::pair<std::string_view, std::string_view> split_for_numbering(std::string_view name);

// The `n`-th candidate for `name`: the name itself for 0, else stem + "_" + n + extension.
std::string numbered_name(std::string_view name, unsigned n);

// Candidates are tried up to this number.
inline constexpr unsigned kMaximumNameNumber = 9999;

// The free name for `name` in `folder`. Fails with "File <name> already exists" (taken,
// auto-rename off) or "Too many filename collisions for <name>". Creates nothing, so the name
// is only known to be free at the moment of the check.
std::expected<ChosenName, std::string> unique_target_name(std::filesystem::path const& folder,
                                                          std::string_view name,
                                                          AutoRename auto_rename);

// The last named component of `path` as written ("/a/b/" gives "b", "/a/b/." gives "b"),
// nothing when it ends in ".." or has no named component; invalid UTF-8 replaced.
std::optional<std::string> last_component(std::string_view path);

// Copies the folder `source` into `destination`, created with its missing parents (an
// existing folder, not a link to one, is fine). Folders are copied the same way, regular files
// with their content and permission bits into new files; links, special files and entries
// the shared path check refuses are skipped with a warning. The first failure ends the copy:
// "mkdir failed: ", "read_dir(<source folder>): ", "read_dir entry: ", "stat: " or "copy: ",
// each followed by the system's text.
std::expected<void, std::string> copy_dir_recursive(std::filesystem::path const& source,
                                                    std::filesystem::path const& destination);

// Copies the outside entry `source` (absolute, as the interface sent it) into
// `target_folder`, an existing folder inside the canonical `root`. Failures, in the order they
// are checked: the external read check's texts, "stat failed: ", "Target directory
// canonicalize failed", "Cannot copy folder into itself" (the target lies in the source
// folder), "source has no filename", the free name's
// texts, "mkdir failed: " and the folder copy's texts, "copy failed: ", "Unsupported file
// type for <source>" (a link, pipe, socket or device), "Resolved path escaped workspace".
std::expected<CopiedFile, std::string> copy_one_path(std::string_view source,
                                                     std::filesystem::path const& target_folder,
                                                     std::filesystem::path const& root,
                                                     AutoRename auto_rename);

// Copies `source` (relative to the canonical `root`, links followed) into `target_folder`,
// always choosing a free name. Failures: the existing-entry resolution's texts, "stat failed:
// ", "Target directory canonicalize failed", "Workspace root canonicalize failed", "Target
// escapes workspace root via symlink", "Cannot copy folder into itself", "source has no
// filename", the free name's and the copies' texts, "Unsupported file type", "Resolved path
// escaped workspace".
std::expected<CopiedFile, std::string> copy_internal_one(std::string_view source,
                                                         std::filesystem::path const& root,
                                                         std::filesystem::path const& target_folder);

// The error each source gets that a copy did not reach because its cancel flag was set:
// source + ": cancelled". Checked before each source; one being copied is finished.
inline constexpr std::string_view kCancelledReason = "cancelled";

struct CopyPathsRequest {
  std::string workspace;
  std::vector<std::string> source_paths;  // absolute
  std::string target_dir;                 // relative to the root, used as sent
  AutoRename auto_rename = AutoRename::yes;
  std::atomic<bool> const* cancel = nullptr;  // none: never cancelled
};

// The outside copy of every source into the target folder, which is created with its
// parents. Fails as a whole with "sourcePaths is required", the root's and the target's
// checks ("Path escapes workspace root via symlink" when the target's real location leaves
// the workspace), or "Failed to create target directory: " + system error. Each failed
// source is also logged as "[workspace_files::copy] skipping <source>: <reason>".
std::expected<CopyResult, std::string> copy_paths(CopyPathsRequest const& request);

struct CopyInternalRequest {
  std::string workspace;
  std::vector<std::string> source_paths;  // relative to the root, trimmed before use
  std::string target_dir;                 // relative to the root, trimmed before use
  std::atomic<bool> const* cancel = nullptr;  // none: never cancelled
};

// The inside copy of every source into the existing target folder. Fails as a whole with
// "sourcePaths is required", the root's and the target's checks, or "Target must be an
// existing directory".
std::expected<CopyResult, std::string> copy_internal(CopyInternalRequest const& request);

}  // namespace quillop::workspace_files::transfer
