#pragma once

// Workspace templates: folder trees (typically an agent workspace with its `CLAUDE.md`, rule
// files and skills) copied into an existing workspace. A template is named by an id (a
// template among the application's resources, else one of the program's own workspaces in
// `~/.quillop/projects`) or by a path inside the user's `~/.quillop/templates`. The copy is
// `merge_dir_recursive`: the workspace keeps the files the template lacks, and a link in the
// workspace where a template file goes is replaced, never written through.
//
// Blocking file work; call on a blocking-pool thread. No state, no lock. The resource folder
// comes from the caller (the staged tree's, or a scratch one in tests), as the outcome of its
// lookup: a failed lookup matters only to a template id.

#include <boost/json/fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillop::workspace_files::templates {

// The resource folder, or why the lookup failed.
using ResourceDir = std::expected<std::filesystem::path, std::string>;

struct TemplateApplyPreview {
  // Template files whose place in the workspace is taken, and those whose place is free;
  // each sorted by bytes.
  std::vector<std::string> overwrite;
  std::vector<std::string> add;
};

// {"overwrite", "add"} in this order.
boost::json::value to_json(TemplateApplyPreview const& preview);

// The canonical template folder. An id wins over a source path: refused with "Invalid
// template ID" (empty, "/", "\" or ".."), "Failed to get resource dir: " + the lookup's
// text, "Failed to get home dir", "Failed to resolve bundled template path: ", "Failed to
// resolve local template path: ", "Bundled template '<id>' not found". A source path:
// "Template source not found: <path>", "Failed to get home dir", "Templates directory does
// not exist", "Failed to resolve templates dir: ", "Failed to resolve source path: ",
// "Source path must be inside ~/.quillop/templates/" (judged by real locations, so a link
// cannot lead out). Neither: "Either template_id or source_path is required".
std::expected<std::filesystem::path, std::string> resolve_template_source(
    ResourceDir const& resource_dir, std::optional<std::string_view> template_id,
    std::optional<std::string_view> source_path);

// The destination folder: the shared path check's normalised path, which must be an existing
// folder (links followed). "Workspace does not exist: <dest>", "Workspace path is not a
// directory: <dest>" or the check's text.
std::expected<std::filesystem::path, std::string> validate_workspace_dest(std::string_view dest_path);

// Every file below `root` as a path relative to it, "/" between names, lossy UTF-8; ".git"
// and "node_modules" (at any depth, any type) and links are left out. In listing order.
std::expected<std::vector<std::string>, std::error_code> list_template_files_rel(std::filesystem::path const& root);

// What an apply would do, with no side effect: the destination is validated first, then the
// template resolved; "Failed to walk template: " + the walk's error.
std::expected<TemplateApplyPreview, std::string> preview_template_apply(ResourceDir const& resource_dir,
                                                                        std::optional<std::string_view> template_id,
                                                                        std::optional<std::string_view> source_path,
                                                                        std::string_view dest_path);

// Merges the template into the destination, logging where from and where to. "Failed to
// apply template: " + the first copy error; what was copied before it stays.
std::expected<void, std::string> apply_template_to_workspace(ResourceDir const& resource_dir,
                                                             std::optional<std::string_view> template_id,
                                                             std::optional<std::string_view> source_path,
                                                             std::string_view dest_path);

}  // namespace quillop::workspace_files::templates
