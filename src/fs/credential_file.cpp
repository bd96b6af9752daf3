/*
 * Locates the credentials folder and handles single files: reading, setting damaged ones aside,
 * deleting, restricting access and flushing the folder. Read, delete and flush failures come back
 * as fixed texts without the system's reason, while a failed permission change is only logged.
 */
#include "fs/credential_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "fs/file_io.hpp"
#include "fs/fsync.hpp"
#include "fs/unique_fd.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace quillop::fs::credential_file {

namespace {

// A copy set aside in the same second gets a counter; past this many the move is dropped
// (the damaged file then stays, to be set aside again by the next write).
constexpr int kQuarantineAttempts = 100;

}  // namespace

std::optional<std::filesystem::path> credentials_dir() {
  auto home = identity::home_folder();
  if (!home) return std::nullopt;
  return identity::data_folder_in(*home) / "credentials";
}

// Appends to the whole name, so "a.json" gives "a.json.lock" and files differing only in extension
// get separate locks.
std::filesystem::path lock_path_for(std::filesystem::path const& path) {
  auto lock = path;
  lock += ".lock";
  return lock;
}

// An absent file is a success holding nullopt, so callers can tell "nothing stored" from a failed
// read.
std::expected<std::optional<std::string>, std::string> read_raw(std::filesystem::path const& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (is_missing_file(bytes.error())) return std::optional<std::string>{};
    return std::unexpected(std::string(kReadFailed));
  }
  // Bytes that are not UTF-8 give the same error as a failed read.
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string(kReadFailed));
  return std::optional<std::string>(std::move(*bytes));
}

// Fixed-width fields make 7:08:09 end in "070809", so names of one stem from different seconds
// sort by time.
std::string quarantine_name(std::string_view stem, time::Instant now) {
  auto const seconds = std::chrono::floor<std::chrono::seconds>(now);
  // Flooring keeps the remainder within 0 to 86399 seconds, even for instants before the epoch.
  auto const day = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day const date(day);
  std::chrono::hh_mm_ss const clock(seconds - day);
  return fmt::format("{}.corrupt-{:04}{:02}{:02}{:02}{:02}{:02}.json", stem, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::optional<std::filesystem::path> quarantine_corrupt(std::filesystem::path const& path, std::string_view stem,
                                                        time::Instant now) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  auto const folder = path.parent_path();
  std::string const name = quarantine_name(stem, now);
  std::string const base = name.substr(0, name.size() - 5);  // without ".json"
  for (int attempt = 0; attempt < kQuarantineAttempts; ++attempt) {
    // The first try uses the plain name; tries 1 to 99 turn "x.json" into "x-1.json" and so on.
    auto const target = folder / (attempt == 0 ? name : fmt::format("{}-{}.json", base, attempt));
    // Never over an earlier copy: each damaged file is kept for whoever looks into it.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    // Only a taken name is worth another try; other errors end the move with the file left in
    // place.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::expected<void, std::string> remove_file(std::filesystem::path const& path) {
  // A file already gone counts as deleted, so repeating the call succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(std::string(kDeleteFailed));
}

void harden_permissions(std::filesystem::path const& path) {
  // Leaves read and write to the owner alone; on failure the caller carries on with the old mode.
  if (::chmod(path.c_str(), 0600) == 0) return;
  auto const error = std::error_code(errno, std::generic_category());
  log::unified_log(log::LogLevel::warn,
                   fmt::format("[credential-file] failed to harden credential permissions path={} error={}",
                               path.string(), error.message()));
}

// A new or renamed entry belongs to the folder's data, so call this after the change to make the
// name survive a crash.
std::expected<void, std::string> fsync_parent(std::filesystem::path const& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fsync_retrying(fd.get()) != 0) return std::unexpected(std::string(kSyncFolderFailed));
  return {};
}

}  // namespace quillop::fs::credential_file
