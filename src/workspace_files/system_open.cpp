/*
 * Decides whether an absolute path from anywhere on the disk may be used, and holds the allowed
 * entry open. The decision is made on canonical paths on both sides, so links and ".." cannot
 * change which folder an entry is counted under. Holding runs the check, opens the result and, if
 * the descriptor turns out to lie elsewhere, runs the check once more on that place. The
 * environment is read anew on every check and nothing is cached.
 */
#include "workspace_files/system_open.hpp"

#include "fs/beneath.hpp"

#include <fcntl.h>

#include "workspace_files/file_path_check.hpp"
#include "text/white_space.hpp"
#include "workspace_files/path_safety.hpp"

#include <cstdlib>

namespace quillop::workspace_files::system_open {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Precision lost to a failed canonicalisation only narrows what is allowed.
fs::path canonical_or_as_is(fs::path const& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// An empty value counts as unset: an empty folder would contain every path.
std::optional<fs::path> environment_folder(char const* name) {
  char const* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::expected<fs::path, std::string> validate_external_open_path(
    std::string_view text, std::optional<std::string_view> workspace) {
  if (auto refused = workspace_files::check_path_text(text); !refused) return std::unexpected(refused.error());
  fs::path const path(text);
  if (!path.is_absolute()) return refuse("Path must be absolute");
  std::error_code error;
  // Needs every component to exist, so a missing entry ends here and the folder comparisons below
  // see only real locations.
  fs::path const canonical = fs::canonical(path, error);
  if (error) return refuse("File or folder not found");

  auto const home_value = environment_folder("HOME");
  // Needed even for a path under the temporary folder: with HOME unset, such a path is refused as
  // well.
  if (!home_value) return refuse("Cannot resolve home directory");
  fs::path const home = canonical_or_as_is(*home_value);
  // Canonicalised because `canonical` is: if /tmp were a link to /data/tmp, a file in it would
  // appear as /data/tmp/x and not match the plain "/tmp".
  fs::path const temporary = canonical_or_as_is(environment_folder("TMPDIR").value_or("/tmp"));

  std::optional<fs::path> root;
  if (workspace && !text::is_blank(*workspace)) {
    auto validated = path_safety::validate_workspace_root(text::trim(*workspace));
    if (!validated) return std::unexpected(validated.error());
    root = canonical_or_as_is(*validated);
    // A root of "/" would contain every path and make the workspace rule admit the whole disk.
    if (path_safety::is_filesystem_root(*root))
      return refuse("Workspace root must not be a filesystem root");
  }

  // Comes before the two checks below, so a temporary folder such as /var/tmp/run is usable
  // although "/var" is a system prefix.
  if (path_safety::lies_under(canonical, temporary)) return canonical;
  bool const under_home = path_safety::lies_under(canonical, home);
  bool const under_workspace = root && path_safety::lies_under(canonical, *root);
  if (!under_home && !under_workspace) return refuse("Path not allowed");
  // Checked whatever its encoding: the check works on bytes, and a link with a plain name may
  // lead to a real location that is not UTF-8.
  if (auto refused = workspace_files::validate_file_path(canonical.native()); !refused)
    return std::unexpected(refused.error());
  // The home folder is exempt: with HOME=/root, /root/notes.txt is allowed, while a workspace at
  // /etc/app outside home is refused by "/etc".
  if (!under_home && canonical_starts_with_canonical_blacklist(canonical))
    return refuse("Path not allowed");
  return canonical;
}

std::expected<quillop::fs::UniqueFd, std::string> hold_external_open_path(std::string_view path,
                                                                         std::optional<std::string_view> workspace) {
  auto checked = validate_external_open_path(path, workspace);
  if (!checked) return std::unexpected(checked.error());
  // `O_PATH` only refers to the entry and does not open it for reading, so a named pipe cannot
  // block here.
  quillop::fs::UniqueFd held(::open(checked->c_str(), O_PATH | O_CLOEXEC));
  if (!held) return refuse("File or folder not found");
  auto real = quillop::fs::real_path_of(held.get());
  if (!real) return refuse("File or folder not found");
  // The decision again, on where the held entry really lies.
  if (*real != *checked) {
    auto again = validate_external_open_path(real->native(), workspace);
    if (!again) return std::unexpected(again.error());
    // The second check resolved to yet another place, so the entry moved again; it is refused and
    // not followed further.
    if (*again != *real) return refuse("Path not allowed");
  }
  return held;
}

bool canonical_starts_with_canonical_blacklist(fs::path const& path) {
  for (std::string_view prefix : kOpenPathSystemPrefixes) {
    // Each prefix is resolved first: where /bin is a link to /usr/bin, the comparison is made with
    // /usr/bin, the form a canonical path has.
    if (path_safety::lies_under(path, canonical_or_as_is(fs::path(prefix)))) return true;
  }
  return false;
}

}  // namespace quillop::workspace_files::system_open
