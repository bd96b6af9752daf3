#include "workspace_files/check_paths.hpp"

#include "text/white_space.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/system_open.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>

namespace quillop::workspace_files::check_paths {
namespace {

namespace fs = std::filesystem;

// The kind of an entry held open: a folder or anything else.
PathInfo info_of(int held) {
  struct stat status {};
  if (::fstat(held, &status) != 0) return PathInfo{};
  return PathInfo{.exists = true, .type = S_ISDIR(status.st_mode) ? "dir" : "file"};
}

}  // namespace

boost::json::value to_json(PathInfo const& info) {
  boost::json::object object;
  object["exists"] = info.exists;
  object["type"] = info.type;
  return object;
}

PathInfo check_one(fs::path const& root, std::string_view path) {
  std::string_view const trimmed = text::trim(path);
  if (trimmed.empty()) return PathInfo{};
  // Looked at through the entry resolved beneath the root: a link swapped in on the way
  // cannot make the answer tell what exists outside.
  auto resolved = path_safety::open_existing_inside_workspace(root, trimmed);
  if (!resolved) return PathInfo{};
  return info_of(resolved->fd.get());
}

PathInfo check_one_local(std::string_view path, std::optional<std::string_view> workspace) {
  std::string_view const trimmed = text::trim(path);
  if (trimmed.empty()) return PathInfo{};
  auto held = system_open::hold_external_open_path(trimmed, workspace);
  if (!held) return PathInfo{};
  return info_of(held->get());
}

}  // namespace quillop::workspace_files::check_paths
