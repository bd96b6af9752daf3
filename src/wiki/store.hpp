#pragma once

// The wiki's files inside the workspace: the repowiki folder {workspace}/.quillop/repowiki
// (neither level may be a symbolic link), its manifest, and the commit that turns a
// generation's artifact into the live tree.
//
// Layout under the repowiki folder: "manifest.json"; "plan.json"; {locale}/"knowledge"/
// "_index.json", {locale}/"knowledge"/{moduleId}/"_module.json" and the five card files;
// {locale}/"content"/{path}; ".staging"/"new" (the tree a commit builds), ".staging"/"old"
// (what the last commit replaced) and ".staging"/"swap" (the locale a commit is swapping
// in; it exists only between the first and the last rename of the swap, so that an
// interrupted swap can be undone by the next opener). ".trash-"{random} folders are
// stagings a commit set aside for removal after its settle; no reader opens them.
//
// Plain functions that block on file work. None takes a lock: the caller holds the
// coordinator's workspace lock around everything that writes (commit, manifest, notes) and
// around `recover_interrupted_swap`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <boost/json/fwd.hpp>

#include "wiki/probe.hpp"

namespace quillop::wiki {

struct WikiUsageTotals {
  std::uint64_t last_input = 0;
  std::uint64_t last_output = 0;
  std::uint64_t total_input = 0;
  std::uint64_t total_output = 0;

  friend bool operator==(WikiUsageTotals const&, WikiUsageTotals const&) = default;
};
// "lastInput", "lastOutput", "totalInput", "totalOutput", all required.
json::Record<WikiUsageTotals> const& json_record(std::type_identity<WikiUsageTotals>);

struct WikiManifest {
  std::uint32_t schema_version = 1;
  std::string workspace_path;
  std::string status = "absent";
  std::uint64_t generation = 0;
  std::string locale = "zh";
  std::uint32_t module_count = 0;
  std::uint32_t doc_count = 0;
  std::optional<std::string> last_generated_at;
  std::optional<std::string> last_updated_at;
  std::optional<std::string> last_error;
  bool auto_update = true;
  std::optional<std::string> mode;
  std::optional<WikiUsageTotals> usage;
  std::vector<probe::FileFingerprint> fingerprints;

  // A fresh manifest for `workspace_path` (text, lossy UTF-8 already applied by the caller).
  static WikiManifest make_new(std::string workspace_path);

  friend bool operator==(WikiManifest const&, WikiManifest const&) = default;
};
json::Record<WikiManifest> const& json_record(std::type_identity<WikiManifest>);

struct WikiCommitOutcome {
  std::string locale;
  std::uint32_t module_count = 0;
  std::uint32_t doc_count = 0;
  // Folders the commit set aside (the previous staging, leftovers of a crash), each under a
  // name of its own: the caller removes them once the settle has answered.
  std::vector<std::filesystem::path> trash;
};

namespace store {

// The five card names in their fixed order.
inline constexpr std::string_view kCardNames[] = {"overview", "architecture", "stack", "conventions", "commands"};

// The repowiki folder of `workspace`; creates nothing. "workspace not accessible: …",
// "workspace path is not a directory", "refusing symlink at …".
std::expected<std::filesystem::path, std::string> repowiki_root(std::filesystem::path const& workspace);
// The same, then the folder and its parents created: "create repowiki dir: …".
std::expected<std::filesystem::path, std::string> ensure_repowiki_root(std::filesystem::path const& workspace);
// "refusing symlink at <path>" when `path` itself is a link; anything else passes.
std::expected<void, std::string> reject_symlink(std::filesystem::path const& path);

// The manifest of the repowiki folder, or none (missing, unreadable, malformed, another
// schema version, or a locale that the commit's locale rule refuses).
std::optional<WikiManifest> read_manifest(std::filesystem::path const& root);
// Through "manifest.json.tmp", flushed, renamed: "serialize manifest: ", "write manifest tmp: ",
// "rename manifest: " followed by the cause.
std::expected<void, std::string> write_manifest(std::filesystem::path const& root, WikiManifest const& manifest);
// The manifest's exact bytes: two-space indentation, absent optionals left out, no final line feed.
std::string manifest_text(WikiManifest const& manifest);

// UTC now as YYYY-MM-DDTHH:MM:SSZ.
std::string now_rfc3339();

// Non-empty, ASCII letters, digits and "-" only: the locale folder names a commit writes
// and a manifest may name.
bool is_valid_locale(std::string_view locale);
// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_module_id(std::string_view id);
// A document path a commit writes and the reading commands open.
bool is_safe_doc_path(std::string_view path);

// The wiki's files are read as the commit wrote them: real folders and regular files. A
// cloned repository may hold a store whose folders are links to elsewhere, or a pipe where a
// file goes; neither may lead a reader (or the notes write) out of the wiki or hold it up.
// The bytes of the regular file `relative` below `root`, reached without following a link on
// the way or at the end and without waiting on a pipe: ELOOP for a link, EISDIR for a
// folder, EINVAL for anything else that is not a regular file.
std::expected<std::string, std::error_code> read_below(std::filesystem::path const& root,
                                                       std::filesystem::path const& relative);
// Whether `relative` below `root` is a folder reached without following a link.
bool is_folder_below(std::filesystem::path const& root, std::filesystem::path const& relative);

// Writes the value straight to `path` (sorted keys at every depth, two-space indentation, no
// final line feed): "serialize: …", "write <path>: …".
std::expected<void, std::string> write_json(std::filesystem::path const& path, boost::json::value const& value);
// The brief of one module: "dependsOn", "id", "relatedTo", "scope", "summary", "title".
boost::json::value module_brief(boost::json::value const& module);

// Builds the artifact's tree in ".staging/new" and swaps it in for the live locale folder
// and "plan.json"; the replaced ones stay in ".staging/old". The previous staging and any
// ".trash-*" leftover are renamed to fresh ".trash-*" names and listed in the outcome, not
// removed. Requires the workspace lock.
std::expected<WikiCommitOutcome, std::string> commit_artifact(std::filesystem::path const& workspace,
                                                              boost::json::value const& artifact);
// Removes the folders a commit set aside; errors are ignored (the next commit sweeps what
// is left). Needs no lock: nobody else uses those names.
void remove_trash(std::vector<std::filesystem::path> const& trash);

// One rename of the swap: the system's in a commit, one that fails on cue in tests.
using RenameStep = std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)>;
// Steps 9a to 9e of a commit whose tree is staged in ".staging/new": marks the swap
// (".staging/swap", flushed), moves the live locale folder and plan to ".staging/old",
// promotes the new ones, then removes the marker. A failed rename puts back what was moved
// before its text is returned. An invalid locale is refused before anything moves.
std::expected<void, std::string> swap_staged_tree(std::filesystem::path const& root, std::string const& locale,
                                                  RenameStep const& rename);

// Undoes a swap that a crash or a failed rename interrupted: when ".staging/swap" names a
// locale whose ".staging/new/<locale>" is still there, the live folder and plan are put back
// from ".staging/old"; then the marker goes. Cheap when there is no marker. Requires the
// workspace lock. Never fails (a step that cannot be undone is logged).
void recover_interrupted_swap(std::filesystem::path const& root);
// Whether a marker is there at all (a stat), so readers take the lock only when needed.
bool has_interrupted_swap(std::filesystem::path const& root);

}  // namespace store

namespace usage {
// The usage after folding `artifact`'s "usage" into `previous`; none when it has none.
std::optional<WikiUsageTotals> fold_usage(std::optional<WikiUsageTotals> const& previous,
                                          boost::json::value const& artifact);
}  // namespace usage

}  // namespace quillop::wiki
