#pragma once

// The interface's path-existence checks: one answer per path, never an error. A path that is
// refused, cannot be resolved or does not exist reads as not existing.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::workspace_files::check_paths {

// One checked path: `type` is "dir" for an existing folder, otherwise "file" (also when the
// path does not exist).
struct PathInfo {
  bool exists = false;
  std::string type = "file";
  friend bool operator==(PathInfo const&, PathInfo const&) = default;
};

// {"exists","type"} in this order.
boost::json::value to_json(PathInfo const& info);

// `path` (trimmed of white space) inside the workspace `root`, as
// `path_safety::resolve_existing_inside_workspace` resolves it; links are followed.
PathInfo check_one(std::filesystem::path const& root, std::string_view path);

// The absolute `path` (trimmed) as `system_open::validate_external_open_path` allows it with
// the optional workspace text.
PathInfo check_one_local(std::string_view path, std::optional<std::string_view> workspace);

}  // namespace quillop::workspace_files::check_paths
