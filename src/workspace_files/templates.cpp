/*
 * Finds a template folder, lists what it would change in a workspace, and merges it in. Preview
 * and apply both start in `places`, which validates the destination and then resolves the source,
 * so the same arguments fail with the same text in both. After that they part: preview walks the
 * template and sorts its files by whether their place is taken, while apply hands both folders to
 * the merge. Nothing is remembered between the two calls, so a preview describes the folders only
 * as they were when it ran.
 */
#include "workspace_files/templates.hpp"

#include "base/os_error.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "text/debug_escape.hpp"
#include "text/utf8.hpp"
#include "workspace_files/dir_copy.hpp"
#include "workspace_files/file_path_check.hpp"
#include "workspace_files/path_safety.hpp"

#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace quillop::workspace_files::templates {
namespace {

namespace stdfs = std::filesystem;

// Whether anything is at `path`, links followed (a dangling link is nothing).
bool exists_following(stdfs::path const& path) {
  // Any failure of `stat` counts as nothing there, a folder that may not be searched included.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The marker file is what makes a folder a template: one without it is passed over, and the search
// by id goes on to the next place.
bool holds_claude_md(stdfs::path const& folder) {
  return exists_following(folder) && exists_following(folder / "CLAUDE.md");
}

// `prefix` names the step that failed and must bring its own ": ", as the system's text is
// appended directly.
std::expected<stdfs::path, std::string> canonical_or(stdfs::path const& path, std::string_view prefix) {
  std::error_code error;
  auto canonical = stdfs::canonical(path, error);
  if (error) return std::unexpected(std::string(prefix) + base::os_error_text(error));
  return canonical;
}

// For the log only: bytes that are not UTF-8 are replaced, so the result may not name the file any
// more.
std::string path_text(stdfs::path const& path) { return text::decode_utf8_lossy(path.native()); }

// Looks among the resources first, then among the program's own projects, so a bundled template
// hides a local one of the same id.
std::expected<stdfs::path, std::string> resolve_by_id(ResourceDir const& resource_dir, std::string_view id) {
  // The id is appended to a folder below, where "../x" would lead out of it. The test is on the
  // text alone, so a name like "v1..2" is refused as well.
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::unexpected(std::string("Invalid template ID"));
  if (!resource_dir) return std::unexpected("Failed to get resource dir: " + resource_dir.error());
  stdfs::path const bundled = *resource_dir / "templates" / id;
  if (holds_claude_md(bundled)) return canonical_or(bundled, "Failed to resolve bundled template path: ");
  // Asked for only once the bundled place has failed, so a bundled template can be used without a
  // home folder.
  auto const home = identity::home_folder();
  if (!home) return std::unexpected(std::string("Failed to get home dir"));
  stdfs::path const local = identity::data_folder_in(*home) / "projects" / id;
  if (holds_claude_md(local)) return canonical_or(local, "Failed to resolve local template path: ");
  return std::unexpected("Bundled template '" + std::string(id) + "' not found");
}

std::expected<stdfs::path, std::string> resolve_by_path(std::string_view source_path) {
  stdfs::path const source(source_path);
  // Tested ahead of the folder rules so that a mistyped path gets its own message and not a
  // canonicalisation error.
  if (!exists_following(source)) return std::unexpected("Template source not found: " + std::string(source_path));
  auto const home = identity::home_folder();
  if (!home) return std::unexpected(std::string("Failed to get home dir"));
  stdfs::path const templates = identity::data_folder_in(*home) / "templates";
  if (!exists_following(templates)) return std::unexpected(std::string("Templates directory does not exist"));
  auto canonical_templates = canonical_or(templates, "Failed to resolve templates dir: ");
  if (!canonical_templates) return canonical_templates;
  auto canonical_source = canonical_or(source, "Failed to resolve source path: ");
  if (!canonical_source) return canonical_source;
  // Both sides are canonical by now. A link ~/.quillop/templates/x to /srv/x has become /srv/x,
  // which does not lie under the templates folder and is refused.
  if (!path_safety::lies_under(*canonical_source, *canonical_templates))
    return std::unexpected(std::string("Source path must be inside ~/.quillop/templates/"));
  return canonical_source;
}

// Depth-first: `root` stays the same through the recursion so that every name is relative to it,
// `folder` moves down, and `files` is shared by all levels. On failure `files` keeps what was
// gathered so far, and the caller must drop it.
std::expected<void, std::error_code> walk(stdfs::path const& root, stdfs::path const& folder,
                                          std::vector<std::string>& files) {
  std::error_code error;
  stdfs::directory_iterator entries(folder, error);
  if (error) return std::unexpected(error);
  for (stdfs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return std::unexpected(error);
    auto const& entry = *entries;
    auto const name = entry.path().filename();
    // Decided by name before the type is looked at, so a whole "node_modules" tree is skipped
    // without being read.
    if (name == ".git" || name == "node_modules") continue;
    // Does not follow links. A link to a folder is therefore seen as a link and skipped, which
    // keeps the walk inside the template and free of cycles.
    auto const status = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    if (stdfs::is_symlink(status)) continue;
    if (stdfs::is_directory(status)) {
      if (auto walked = walk(root, entry.path(), files); !walked) return walked;
      continue;
    }
    // With root /t, the entry /t/skills/a.md is listed as "skills/a.md". Folders are not listed
    // themselves, so an empty one leaves no trace.
    std::string relative = text::decode_utf8_lossy(entry.path().lexically_relative(root).native());
    std::replace(relative.begin(), relative.end(), '\\', '/');
    files.push_back(std::move(relative));
  }
  // A failed `increment` makes the iterator equal to `end`, so the loop stops as if finished;
  // without this test a listing cut short would pass for a complete one.
  if (error) return std::unexpected(error);
  return {};
}

struct ApplyPlaces {
  stdfs::path dest;
  stdfs::path source;
};

// The destination comes first: when both it and the template are bad, the caller hears about the
// destination.
std::expected<ApplyPlaces, std::string> places(ResourceDir const& resource_dir,
                                               std::optional<std::string_view> template_id,
                                               std::optional<std::string_view> source_path,
                                               std::string_view dest_path) {
  auto dest = validate_workspace_dest(dest_path);
  if (!dest) return std::unexpected(dest.error());
  auto source = resolve_template_source(resource_dir, template_id, source_path);
  if (!source) return std::unexpected(source.error());
  return ApplyPlaces{.dest = std::move(*dest), .source = std::move(*source)};
}

boost::json::array to_array(std::vector<std::string> const& texts) {
  boost::json::array array;
  array.reserve(texts.size());
  for (auto const& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace

boost::json::value to_json(TemplateApplyPreview const& preview) {
  return boost::json::object{{"overwrite", to_array(preview.overwrite)}, {"add", to_array(preview.add)}};
}

std::expected<stdfs::path, std::string> resolve_template_source(ResourceDir const& resource_dir,
                                                                std::optional<std::string_view> template_id,
                                                                std::optional<std::string_view> source_path) {
  // An id that is given settles the matter: if it fails, the source path is not tried.
  if (template_id) return resolve_by_id(resource_dir, *template_id);
  if (source_path) return resolve_by_path(*source_path);
  return std::unexpected(std::string("Either template_id or source_path is required"));
}

std::expected<stdfs::path, std::string> validate_workspace_dest(std::string_view dest_path) {
  auto validated = validate_file_path(dest_path);
  if (!validated) return std::unexpected(validated.error());
  struct stat status {};
  // Uses the normalised path, while the messages quote the destination as the caller sent it.
  if (::stat(validated->c_str(), &status) != 0)
    return std::unexpected("Workspace does not exist: " + std::string(dest_path));
  if (!S_ISDIR(status.st_mode)) return std::unexpected("Workspace path is not a directory: " + std::string(dest_path));
  return validated;
}

// Starts the walk with the root as its own first folder. A partial list is never returned: any
// error discards it.
std::expected<std::vector<std::string>, std::error_code> list_template_files_rel(stdfs::path const& root) {
  std::vector<std::string> files;
  if (auto walked = walk(root, root, files); !walked) return std::unexpected(walked.error());
  return files;
}

std::expected<TemplateApplyPreview, std::string> preview_template_apply(ResourceDir const& resource_dir,
                                                                        std::optional<std::string_view> template_id,
                                                                        std::optional<std::string_view> source_path,
                                                                        std::string_view dest_path) {
  auto found = places(resource_dir, template_id, source_path, dest_path);
  if (!found) return std::unexpected(found.error());
  auto files = list_template_files_rel(found->source);
  if (!files) return std::unexpected("Failed to walk template: " + base::os_error_text(files.error()));
  TemplateApplyPreview preview;
  // If the workspace has CLAUDE.md and the template holds CLAUDE.md and skills/a.md, the first
  // goes to `overwrite` and the second to `add`. Links are followed, so a dangling link in the
  // workspace counts as a free place.
  for (auto& file : *files)
    (exists_following(found->dest / file) ? preview.overwrite : preview.add).push_back(std::move(file));
  // Directory order is unspecified; sorting gives the same answer for the same folders.
  std::sort(preview.overwrite.begin(), preview.overwrite.end());
  std::sort(preview.add.begin(), preview.add.end());
  return preview;
}

std::expected<void, std::string> apply_template_to_workspace(ResourceDir const& resource_dir,
                                                             std::optional<std::string_view> template_id,
                                                             std::optional<std::string_view> source_path,
                                                             std::string_view dest_path) {
  auto found = places(resource_dir, template_id, source_path, dest_path);
  if (!found) return std::unexpected(found.error());
  // Logged before the merge, so the attempt is on record even when copying fails halfway.
  log::unified_log(log::LogLevel::info, "[template] Merging template from " + text::quote_debug(path_text(found->source)) +
                                            " into existing workspace " + text::quote_debug(path_text(found->dest)));
  // The merge works from the two folders and not from a preview's lists, so it acts on what is
  // there now.
  if (auto merged = merge_dir_recursive(found->source, found->dest); !merged)
    return std::unexpected("Failed to apply template: " + base::os_error_text(merged.error()));
  return {};
}

}  // namespace quillop::workspace_files::templates
