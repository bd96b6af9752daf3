/*
 * Turns the executable text of a detector into a path by trying three readings in a fixed order: a
 * Node name, an absolute path, then a search-path lookup. `resolve_executable` trims the text and
 * picks the reading; the lookup walks the entries from left to right, passing each through
 * `expand_home` and testing the joined file with `is_executable_file`. Nothing is kept between
 * calls.
 */
#include "task_trigger/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "identity/data_folder.hpp"
#include "process/system_binary.hpp"
#include "sidecar/host.hpp"
#include "sidecar/spawn.hpp"
#include "text/white_space.hpp"

namespace quillop::task_trigger {

namespace {

// Compares the whole name and folds ASCII letters only; `lower` has to be lower case already.
// "NODE.EXE" matches, while "node18" and "/usr/bin/node" do not and go on to the later readings.
bool names_node(std::string_view name) {
  auto const equals_folded = [](std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  return equals_folded(name, "node") || equals_folded(name, "node.exe");
}

// A regular file once links are followed, executable for the real user (access(2) asks
// with the real ids).
bool is_executable_file(std::filesystem::path const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The entry with a leading "~" component replaced; nothing when there is no home to put there.
std::optional<std::filesystem::path> expand_home(std::string_view entry,
                                                 std::optional<std::filesystem::path> const& home) {
  // "~user/bin" comes back unchanged, so the lookup drops it as relative.
  if (entry != "~" && !entry.starts_with("~/")) return std::filesystem::path(entry);
  if (!home) return std::nullopt;
  if (entry == "~") return *home;
  // Both characters of "~/" are cut: joining "/bin" would replace the home folder instead of
  // extending it.
  return *home / std::filesystem::path(entry.substr(2));
}

}  // namespace

std::optional<std::filesystem::path> find_on_search_path(
    std::string_view name, std::string_view search_path,
    std::optional<std::filesystem::path> const& home) {
  if (name.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view const entry = search_path.substr(start, end - start);
    // Moved on before the skips below, so `continue` cannot loop on one entry. For "a:b" the
    // starts are 0, 2 and 4, and 4 > 3 ends the walk.
    start = end + 1;
    if (entry.empty()) continue;
    auto folder = expand_home(entry, home);
    // A relative entry would be read against the detector's own working folder, not ours.
    if (!folder || !folder->is_absolute()) continue;
    auto candidate = *folder / std::filesystem::path(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> resolve_executable(
    sidecar::SidecarHost const& host, std::string_view executable) {
  std::string_view const name = text::trim(executable);
  if (names_node(name)) {
    if (auto node = sidecar::spawn::find_node_executable(host)) return *node;
    return std::unexpected(std::string("Quillop bundled Node.js v24 was not found"));
  }
  if (name.starts_with('/')) return std::filesystem::path(name);
  auto const search_path = process::system_binary::augmented_path(host.tool_search_path());
  if (auto found = find_on_search_path(name, search_path, identity::home_folder())) return *found;
  return std::unexpected("Executable was not found: " + std::string(name));
}

}  // namespace quillop::task_trigger
