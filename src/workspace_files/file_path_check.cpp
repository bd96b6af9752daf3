/*
 * Decides whether a path may be opened by testing it against tables of protected folders, first as
 * normalised text and then with symbolic links followed. The text check runs before a path is
 * built from it, and normalisation runs before the tables, because the table test compares
 * components one by one and does not interpret "..". The second test catches a harmless-looking
 * path that leads through a link into a protected folder. No state is kept, so each call looks at
 * the file system afresh.
 */
#include "workspace_files/file_path_check.hpp"

#include "identity/data_folder.hpp"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillop::workspace_files {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> current_home() {
  char const* home = std::getenv("HOME");
  // An empty HOME counts as unset and falls through to the password database.
  if (home != nullptr && *home != '\0') return fs::path(home);
  long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` answers -1 when the system names no limit, and 16384 bytes are used then. If the
  // lookup fails, there is no home folder and only the system folders are refused.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// Compares whole components, not characters: "/etcetera" is not inside "/etc", while "/etc" itself
// and "/etc/hosts" are. Empty components are skipped on both sides, so a trailing separator
// changes nothing.
bool is_inside(fs::path const& path, fs::path const& folder) {
  auto path_part = path.begin();
  for (auto folder_part = folder.begin(); folder_part != folder.end(); ++folder_part) {
    if (folder_part->empty()) continue;  // a trailing separator
    while (path_part != path.end() && path_part->empty()) ++path_part;
    if (path_part == path.end() || *path_part != *folder_part) return false;
    ++path_part;
  }
  return true;
}

// On macOS /etc and /var are links into /private, so the resolved form of a path needs the last
// two entries.
constexpr char const* kSystemFolders[] = {"/etc",  "/var",  "/usr",         "/bin",
                                          "/sbin", "/boot", "/root",        "/sys",
                                          "/proc", "/dev",  "/private/etc", "/private/var"};
// These are relative to the home folder; an entry may span several components.
constexpr char const* kCredentialFolders[] = {".ssh",  ".gnupg",  ".aws",
                                              ".kube", ".docker", ".config/op"};
// The same inside the data folder.
constexpr char const* kDataFolderCredentialFolders[] = {"codex", "credentials"};
constexpr char const* kUserSystemFolders[] = {"Library/Keychains", "Library/Cookies",
                                              "Library/Mail", "Library/Messages", "Library/Safari"};

std::expected<void, std::string> check_against(fs::path const& path,
                                               std::optional<fs::path> const& home) {
  for (char const* folder : kSystemFolders) {
    if (is_inside(path, folder)) return std::unexpected(std::string(kProtectedSystemDirectory));
  }
  if (!home) return {};
  // The tested path is already normalised, so a HOME such as "/home/u/../v" has to become
  // "/home/v" before their components can match.
  fs::path const base = home->is_absolute() ? normalize_lexically(*home) : *home;
  for (char const* folder : kCredentialFolders) {
    if (is_inside(path, base / folder))
      return std::unexpected(std::string(kProtectedCredentialDirectory));
  }
  for (char const* folder : kDataFolderCredentialFolders) {
    if (is_inside(path, identity::data_folder_in(base) / folder))
      return std::unexpected(std::string(kProtectedCredentialDirectory));
  }
  for (char const* folder : kUserSystemFolders) {
    if (is_inside(path, base / folder))
      return std::unexpected(std::string(kProtectedSystemDirectory));
  }
  return {};
}

// The real path of the nearest existing ancestor, followed by the components below it.
// Whether a leading run of the components exists only shrinks as the run grows (the path
// holds no ".."), so the nearest existing ancestor is found by halving: a few lookups, not
// one per component.
std::optional<fs::path> resolved_form(fs::path const& normalized) {
  std::vector<fs::path> parts;
  for (auto const& part : normalized.relative_path())
    if (!part.empty()) parts.push_back(part);
  auto leading = [&](std::size_t count) {
    fs::path prefix = normalized.root_path();
    for (std::size_t index = 0; index < count; ++index) prefix /= parts[index];
    return prefix;
  };
  std::error_code error;
  if (fs::path real = fs::canonical(normalized, error); !error) return real;
  fs::path found_real = fs::canonical(normalized.root_path(), error);
  if (error) return std::nullopt;
  // The first `found` components are known to resolve; the first `beyond` are known not to.
  std::size_t found = 0;
  // The search may start with the full count as failing, because the whole path has just failed to
  // resolve. Take /a/b/c/d/e where only /a/b exists: the middle 2 resolves, then 3 does not, and
  // the loop ends with `found` at 2. The components c, d and e are then put back below the real
  // path of /a/b.
  std::size_t beyond = parts.size();
  while (beyond - found > 1) {
    std::size_t const middle = found + (beyond - found) / 2;
    fs::path candidate = fs::canonical(leading(middle), error);
    if (error) {
      beyond = middle;
    } else {
      found = middle;
      found_real = std::move(candidate);
    }
  }
  for (std::size_t index = found; index < parts.size(); ++index) found_real /= parts[index];
  return found_real;
}

}  // namespace

// Works on the text alone: "/a/./b/../c/" becomes "/a/c". A ".." with nothing left to remove is
// dropped, so "/../x" becomes "/x" and the result never climbs above the root.
fs::path normalize_lexically(fs::path const& path) {
  fs::path result = path.root_path();
  std::vector<fs::path> kept;
  for (auto const& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  for (auto const& part : kept) result /= part;
  return result;
}

std::expected<void, std::string> reject_blacklisted_path(fs::path const& path,
                                                         std::optional<fs::path> const& home) {
  return check_against(path, home);
}

std::expected<fs::path, std::string> validate_file_path(std::string_view path) {
  return validate_file_path(path, current_home());
}

std::expected<void, std::string> check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(kPathHoldsNul));
  // PATH_MAX counts the closing NUL, so a text of exactly that size is already too long; NAME_MAX
  // does not count it, hence the plain "greater than" below.
  if (path.size() >= PATH_MAX) return std::unexpected(std::string(kPathTooLong));
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > NAME_MAX) return std::unexpected(std::string(kPathTooLong));
    start = end + 1;
  }
  return {};
}

std::expected<fs::path, std::string> validate_file_path(std::string_view text,
                                                        std::optional<fs::path> const& home) {
  if (auto refused = check_path_text(text); !refused) return std::unexpected(refused.error());
  fs::path const path(text);
  if (!path.is_absolute()) return std::unexpected(std::string(kPathMustBeAbsolute));
  fs::path const normalized = normalize_lexically(path);
  if (auto refused = reject_blacklisted_path(normalized, home); !refused)
    return std::unexpected(refused.error());
  if (auto resolved = resolved_form(normalized)) {
    if (auto refused = reject_blacklisted_path(*resolved, home); !refused)
      return std::unexpected(refused.error());
    // A home folder reached through a symbolic link resolves elsewhere; its credential
    // folders must be refused in that form too.
    if (home) {
      std::error_code error;
      fs::path const real_home = fs::canonical(*home, error);
      // Take a home /home/u that links to /data/u, and the path /data/u/.ssh/key: neither of its
      // forms lies below /home/u, so only this test against the real home refuses it. A home that
      // resolves to itself was covered by the test above.
      if (!error && real_home != *home) {
        if (auto refused = reject_blacklisted_path(*resolved, real_home); !refused)
          return std::unexpected(refused.error());
      }
    }
  }
  // The caller gets the normalised path with its links still in place; the resolved form serves
  // only for the check.
  return normalized;
}

}  // namespace quillop::workspace_files
