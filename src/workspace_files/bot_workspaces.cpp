/*
 * Creates workspace folders under the projects folder and deletes them again. Creation tests the
 * source with `is_complete`, copies the tree with `copy_dir_recursive` and tests what arrived from
 * the template. Removal turns the caller's path and the projects folder into real locations,
 * compares them, and then deletes through open descriptors. The three operations share no state:
 * each looks up the home folder itself and hands failures back as message texts, with the system's
 * own wording appended where an error code exists.
 */
#include "workspace_files/bot_workspaces.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "text/debug_escape.hpp"
#include "text/utf8.hpp"
#include "workspace_files/dir_copy.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/workspace_naming.hpp"

#include <boost/json/value.hpp>

#include <sys/stat.h>

namespace quillop::workspace_files::bot_workspaces {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNoHome = "Failed to get home dir";

// `stat` follows links, so a dangling link reads as absent. So does a path whose status cannot be
// read for another reason, such as a folder on the way that may not be searched.
bool exists_following(stdfs::path const& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Also false when `folder` itself does not exist, which lets `create_bot_workspace` ask about a
// target that was never copied.
bool is_complete(stdfs::path const& folder) { return exists_following(folder / "CLAUDE.md"); }

std::string path_text(stdfs::path const& path) { return text::decode_utf8_lossy(path.native()); }

// A path as log lines and messages show it: quoted, with backslash escapes.
std::string shown(stdfs::path const& path) { return text::quote_debug(path_text(path)); }

// The error-code overload keeps `remove_all` from throwing on a file system error, and the outcome
// is dropped. A path that does not exist is no error, so this can be called for a target that was
// never made.
void remove_quietly(stdfs::path const& path) {
  std::error_code ignored;
  stdfs::remove_all(path, ignored);
}

stdfs::path projects_folder(stdfs::path const& home) { return identity::data_folder_in(home) / "projects"; }

stdfs::path workspace_template(stdfs::path const& resource_dir) { return resource_dir / "templates" / "quillop"; }

}  // namespace

boost::json::value to_json(BotWorkspaceResult const& result) {
  return boost::json::object{{"path", result.path}, {"is_new", result.is_new}};
}

std::expected<BotWorkspaceResult, std::string> initialize_bundled_workspace(ResourceDir const& resource_dir) {
  auto const home = identity::home_folder();
  if (!home) return std::unexpected(std::string(kNoHome));
  stdfs::path const workspace = projects_folder(*home) / "quillop";
  // Answered before `resource_dir` is looked at, so a failed resource lookup does not matter once
  // something stands at this path.
  if (exists_following(workspace)) return BotWorkspaceResult{.path = path_text(workspace), .is_new = false};
  if (!resource_dir) return std::unexpected("Failed to get resource dir: " + resource_dir.error());
  stdfs::path const source = workspace_template(*resource_dir);
  if (!exists_following(source) || !is_complete(source))
    return std::unexpected("Bundled workspace template not found or incomplete in resources: " + shown(source));
  log::unified_log(log::LogLevel::info, "[workspace] Initializing bundled workspace from " + shown(source));
  if (auto copied = copy_dir_recursive(source, workspace); !copied)
    return std::unexpected("Failed to copy bundled workspace: " + base::os_error_text(copied.error()));
  // A copy without `CLAUDE.md` must not stay: the next call would find the folder at the top of
  // this function and answer it as an existing workspace. With it removed, the next call copies
  // again.
  if (!is_complete(workspace)) {
    remove_quietly(workspace);
    return std::unexpected(std::string("Bundled workspace copy produced incomplete workspace"));
  }
  return BotWorkspaceResult{.path = path_text(workspace), .is_new = true};
}

std::expected<BotWorkspaceResult, std::string> create_bot_workspace(ResourceDir const& resource_dir,
                                                                    std::string_view workspace_name) {
  auto const home = identity::home_folder();
  if (!home) return std::unexpected(std::string(kNoHome));
  std::string const name = sanitize_workspace_name(workspace_name);
  // An empty name joined to the projects folder would name that folder itself, so it is refused
  // before any path is built.
  if (name.empty()) return std::unexpected(std::string("Workspace name is empty after sanitization"));
  stdfs::path const projects = projects_folder(*home);
  stdfs::path const target = find_available_workspace_path(projects, name);
  if (!resource_dir) return std::unexpected("Failed to get resource dir: " + resource_dir.error());
  stdfs::path const source = workspace_template(*resource_dir);
  // Unlike in `initialize_bundled_workspace`, an incomplete template is no error here: the copy is
  // skipped, and the test of the target below leads to the fallback.
  if (exists_following(source) && is_complete(source)) {
    log::unified_log(log::LogLevel::info,
                     "[workspace] Copying bundled workspace from " + shown(source) + " to " + shown(target));
    if (auto copied = copy_dir_recursive(source, target); !copied)
      return std::unexpected("Failed to copy workspace template: " + base::os_error_text(copied.error()));
  }
  // Covers two cases with one test: no copy was made, so the target does not exist, or the copy
  // arrived without `CLAUDE.md`. After a complete copy the whole block is skipped.
  if (!is_complete(target)) {
    // The same folder that `initialize_bundled_workspace` fills.
    stdfs::path const fallback = projects / "quillop";
    if (!is_complete(fallback)) {
      remove_quietly(target);
      return std::unexpected(
          std::string("Bundled workspace template not found: resources incomplete and no local copy available"));
    }
    log::unified_log(log::LogLevel::warn,
                     "[workspace] Bundled workspace incomplete, falling back to local " + shown(fallback));
    // Clears what an incomplete template copy left, so that the two sources are not mixed in one
    // folder.
    remove_quietly(target);
    if (auto copied = copy_dir_recursive(fallback, target); !copied)
      return std::unexpected("Failed to copy from local bundled workspace: " + base::os_error_text(copied.error()));
  }
  log::unified_log(log::LogLevel::info, "[workspace] Bot workspace created: " + shown(target));
  return BotWorkspaceResult{.path = path_text(target), .is_new = true};
}

std::expected<void, std::string> remove_bot_workspace(std::string_view workspace_path) {
  auto const home = identity::home_folder();
  if (!home) return std::unexpected(std::string(kNoHome));
  std::error_code error;
  // `canonical` resolves links and `..` and fails for a path that does not exist. With both sides
  // canonical, a text like `<projects>/a/../../x` is judged as the place outside that it really
  // names.
  stdfs::path const projects = stdfs::canonical(projects_folder(*home), error);
  if (error) return std::unexpected("Failed to resolve projects dir: " + base::os_error_text(error));
  stdfs::path const workspace = stdfs::canonical(stdfs::path(workspace_path), error);
  if (error) return std::unexpected("Failed to resolve workspace path: " + base::os_error_text(error));
  if (workspace == projects || !path_safety::lies_under(workspace, projects))
    return std::unexpected(std::string("Refusing to delete: path is not inside ~/.quillop/projects/"));
  // Removed through its parent folder resolved beneath the projects folder held open, and
  // through descriptors below it: a folder on the way swapped for a link meanwhile cannot
  // carry the removal outside.
  auto removal_failed = [](std::error_code const& failure) {
    return std::unexpected("Failed to remove workspace directory: " + base::os_error_text(failure));
  };
  auto projects_fd = fs::open_root(projects);
  if (!projects_fd) return removal_failed(projects_fd.error());
  // Both paths are canonical and one lies under the other, so the relative path has no `..`. For
  // `<projects>/a/b` it is `a/b`: the folder `a` is held open and the entry `b` is removed in it.
  auto held = fs::open_parent_beneath(projects_fd->get(), workspace.lexically_relative(projects).native());
  if (!held) {
    // `openat2` reports a resolution that would leave its root as EXDEV, so this code gets the
    // same refusal as a path found outside at the start.
    if (held.error() == std::errc::cross_device_link)
      return std::unexpected(std::string("Refusing to delete: path is not inside ~/.quillop/projects/"));
    return removal_failed(held.error());
  }
  if (auto removed = fs::remove_tree_at(held->folder.get(), held->name.c_str()); !removed)
    return removal_failed(removed.error());
  return {};
}

}  // namespace quillop::workspace_files::bot_workspaces
