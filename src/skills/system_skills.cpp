/*
 * Copies a fixed table of skill folders from the staged resources into the data folder and records
 * a complete run in a marker file. `SystemSkillsService::sync` takes the lock and hands one job to
 * the blocking pool; that job calls `sync_system_skills_blocking` and then
 * `ensure_system_skills_installation_current` for the same home folder. The first either skips or
 * walks the table through `sync_one_system_skill`, which tests the source, clears the target and
 * copies, in that order. File helpers report `std::error_code`; the functions above them turn it
 * into prefixed text.
 */
#include "skills/system_skills.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "framework/app.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "identity/resources.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "text/debug_escape.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/dir_copy.hpp"

namespace quillop::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomeNotFound = "Home dir not found";
constexpr std::string_view kNotReady = "system skills are not ready: ";

void warn(std::string message) { log::unified_log(log::LogLevel::warn, std::move(message)); }

std::string error_text(std::error_code const& error) { return base::os_error_text(error); }

// Created or truncated in place: the marker is two bytes, and a torn write reads as a
// version that is not current, which only makes the next run copy again.
std::expected<void, std::error_code> write_marker(fs::path const& path) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string_view rest = kSystemSkillsVersion;
  while (!rest.empty()) {
    auto const written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // `errno` is saved before `close`, which may overwrite it. A write of 0 bytes sets no
      // `errno`, so `EIO` stands in for it.
      int const saved = written < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(std::error_code(saved, std::generic_category()));
    }
    // A short write is legal: if 1 of the 2 bytes went out, the next pass offers the remaining
    // "9".
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // `EINTR` from `close` counts as success: Linux has released the descriptor by then, and closing
  // the number again could hit one that another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

// Removes `path` without following a link: a real folder with its contents, anything else
// as one entry.
std::expected<void, std::error_code> remove_entry(fs::path const& path, fs::file_status status) {
  std::error_code error;
  if (fs::is_directory(status))
    fs::remove_all(path, error);
  else
    fs::remove(path, error);
  if (error) return std::unexpected(error);
  return {};
}

// A destination link where a file or folder of the copy goes is unlinked, so the copy lands
// in the skills folder and never in the link's target.
std::expected<void, std::error_code> unlink_if_link(fs::path const& path) {
  std::error_code error;
  auto const status = fs::symlink_status(path, error);
  // A path that is missing or cannot be examined also answers success: there is no known link to
  // remove, and the copy that follows decides.
  if (error || !fs::is_symlink(status)) return {};
  fs::remove(path, error);
  if (error) return std::unexpected(error);
  return {};
}

// Step 3 of one skill's install: the old copy goes, a link as a link.
void clear_target(fs::path const& target) {
  std::error_code error;
  auto const status = fs::symlink_status(target, error);
  // Tested before `error`, since a missing path may set the error code too; a first install must
  // not log a warning.
  if (status.type() == fs::file_type::not_found) return;
  if (error) {
    warn(fmt::format("[system-skills] symlink_metadata({}) failed: {} — falling back to merge",
                     target.string(), error_text(error)));
    return;
  }
  if (auto removed = remove_entry(target, status); !removed)
    warn(fmt::format("[system-skills] failed to clear {}: {} — falling back to merge",
                     target.string(), error_text(removed.error())));
}

// "novel-writing", entry by entry: its "references" folder is for authoring the skill and
// is never installed.
std::expected<void, std::error_code> copy_novel_writing(fs::path const& source,
                                                        fs::path const& target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return std::unexpected(error);
  fs::directory_iterator entries(source, error);
  if (error) return std::unexpected(error);
  for (fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return std::unexpected(error);
    auto const name = entries->path().filename();
    // An entry whose name is not valid UTF-8 is left out silently and does not fail the skill.
    if (!text::is_valid_utf8(name.native())) continue;
    fs::path const destination = target / name;
    // Only the top level is filtered: a "references" folder deeper down goes to the merge with its
    // parent.
    if (name == kNovelWritingReferences) {
      std::error_code ignored;
      auto const status = fs::symlink_status(destination, ignored);
      // Matters after a failed clear, when the old copy is still there. The result is dropped, so
      // a leftover that cannot be deleted does not fail the installation.
      if (!ignored && fs::exists(status)) (void)remove_entry(destination, status);
      continue;
    }
    if (auto unlinked = unlink_if_link(destination); !unlinked) return unlinked;
    bool const folder = entries->is_directory(error);  // links followed
    if (error) return std::unexpected(error);
    if (folder) {
      if (auto merged = workspace_files::merge_dir_recursive(entries->path(), destination); !merged)
        return merged;
      continue;
    }
    fs::create_directories(target, error);
    if (error) return std::unexpected(error);
    fs::copy_file(entries->path(), destination, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected(error);
  }
  // A failed increment makes the iterator equal to `end`, which leaves the loop without another
  // pass, so a listing that breaks off is caught here and not taken for a full copy.
  if (error) return std::unexpected(error);
  return {};
}

// `["a", "b"]`: the names of one list of the summary line.
std::string name_list(std::vector<std::string_view> const& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += text::quote_debug(names[i]);
  }
  out += "]";
  return out;
}

struct DataPaths {
  fs::path skills;
  fs::path marker;
};

DataPaths data_paths(fs::path const& home) {
  auto const data = identity::data_folder_in(home);
  return {.skills = data / kSkillsFolder, .marker = data / kSystemSkillsVersionFile};
}

bool marker_is_current(fs::path const& marker) {
  std::error_code error;
  (void)fs::symlink_status(marker, error);
  if (error) return false;
  // A read failure becomes empty text, which does not match, so it leads to a new copy rather than
  // an error. White space around the version is ignored: "59" with a line feed is current, "58" is
  // not.
  auto const text = ::quillop::fs::read_file(marker).value_or(std::string());
  return text::trim(text) == kSystemSkillsVersion;
}

}  // namespace

bool skill_dir_is_complete(fs::path const& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / "SKILL.md", error);
}

bool all_installed_system_skills_complete(fs::path const& skills_dir) {
  for (auto const name : kSystemSkills)
    if (!skill_dir_is_complete(skills_dir / name)) return false;
  return true;
}

std::expected<SystemSkillSyncOutcome, std::string> sync_one_system_skill(fs::path const& source,
                                                                         fs::path const& target) {
  std::error_code error;
  (void)fs::status(source, error);
  if (error) return SystemSkillSyncOutcome::source_missing;
  // Both source tests come before `clear_target`; in the other order a missing shipped skill would
  // cost the user the installed copy.
  if (!skill_dir_is_complete(source)) return SystemSkillSyncOutcome::source_incomplete;
  clear_target(target);
  auto const copied = source.filename() == kNovelWritingSkill
                          ? copy_novel_writing(source, target)
                          : workspace_files::merge_dir_recursive(source, target);
  if (!copied) return std::unexpected(error_text(copied.error()));
  return SystemSkillSyncOutcome::synced;
}

std::expected<bool, std::string> sync_system_skills_blocking(
    std::optional<fs::path> const& home,
    std::expected<fs::path, std::string> const& resource_dir) {
  if (!home) return std::unexpected(std::string(kHomeNotFound));
  auto const paths = data_paths(*home);
  // The marker alone is not enough: with "59" in it and one of the thirteen `SKILL.md` files
  // deleted, the run goes on and copies all the skills again.
  if (marker_is_current(paths.marker) && all_installed_system_skills_complete(paths.skills))
    return false;
  // Looked at only now, so an unavailable resource folder is no error for an installation that is
  // already current.
  if (!resource_dir) return std::unexpected(fmt::format("Resource dir: {}", resource_dir.error()));
  auto const shipped = *resource_dir / kBundledSkillsFolder;
  std::error_code error;
  (void)fs::status(shipped, error);
  if (error) return std::unexpected(fmt::format("bundled-skills not found: {}", text::quote_debug(shipped.string())));
  fs::create_directories(paths.skills, error);
  if (error) return std::unexpected(fmt::format("Failed to create skills dir: {}", error_text(error)));

  std::vector<std::string_view> ok, missing, incomplete;
  for (auto const name : kSystemSkills) {
    auto outcome = sync_one_system_skill(shipped / name, paths.skills / name);
    // There is no rollback: skills copied earlier in this loop stay, and later ones keep their old
    // copies.
    if (!outcome) return std::unexpected(fmt::format("sync {}: {}", name, outcome.error()));
    switch (*outcome) {
      case SystemSkillSyncOutcome::synced:
        ok.push_back(name);
        break;
      case SystemSkillSyncOutcome::source_missing:
        warn(fmt::format("[system-skills] bundled skill missing: {}", name));
        missing.push_back(name);
        break;
      case SystemSkillSyncOutcome::source_incomplete:
        warn(fmt::format(
            "[system-skills] bundled skill incomplete (no SKILL.md), preserved existing copy: {}", name));
        incomplete.push_back(name);
        break;
    }
  }
  bool const complete = missing.empty() && incomplete.empty();
  if (complete) {
    // Comes after the last copy: a crash before this point during an upgrade leaves, say, "58" in
    // the marker, so the next run copies again.
    if (auto written = write_marker(paths.marker); !written)
      return std::unexpected(fmt::format("version write failed: {}", error_text(written.error())));
  }
  log::unified_log(log::LogLevel::info,
                   fmt::format("[system-skills] Synced v{} (complete={}) — ok: {}, missing: {}, "
                               "incomplete: {}, platform-skipped: []",
                               kSystemSkillsVersion, complete ? "true" : "false", name_list(ok),
                               name_list(missing), name_list(incomplete)));
  return complete;
}

std::expected<void, std::string> ensure_system_skills_installation_current(
    std::optional<fs::path> const& home) {
  if (!home) return std::unexpected(std::string(kHomeNotFound));
  auto const paths = data_paths(*home);
  auto const text = ::quillop::fs::read_file(paths.marker);
  if (!text)
    return std::unexpected(fmt::format("{}failed to read {}: {}", kNotReady, paths.marker.string(),
                                       error_text(text.error())));
  auto const found = text::trim(*text);
  if (found != kSystemSkillsVersion)
    return std::unexpected(fmt::format("{}installed version {}, expected {}", kNotReady,
                                       text::quote_debug(found), kSystemSkillsVersion));
  if (!all_installed_system_skills_complete(paths.skills))
    return std::unexpected(fmt::format("{}one or more required SKILL.md files are missing under {}",
                                       kNotReady, paths.skills.string()));
  return {};
}

SystemSkillSources application_sources() {
  return {.home = [] { return identity::home_folder(); },
          .resource_dir = [] { return identity::staged_resource_dir(); }};
}

SystemSkillsService::SystemSkillsService(SystemSkillSources sources)
    : sources_(std::move(sources)), lock_(std::make_shared<runtime::Mutex>()) {}

boost::asio::awaitable<std::expected<bool, std::string>> SystemSkillsService::sync(
    runtime::Runtime& runtime) {
  // Taken before the job is spawned, so a queued caller is a suspended coroutine and does not
  // occupy a thread of the blocking pool.
  auto guard = co_await runtime::Mutex::lock_owned(lock_);
  // The guard goes with the job: a caller that stops waiting must not let the next run start
  // while this one still copies.
  auto work = runtime.spawn_blocking([sources = sources_, guard = std::move(guard)]()
                                         -> std::expected<bool, std::string> {
    // Read once and used by both steps, so the verification examines the folder that was just
    // installed.
    auto const home = sources.home();
    auto synced = sync_system_skills_blocking(home, sources.resource_dir());
    if (!synced) return synced;
    // An incomplete run can fail here: with the marker at "58" and a shipped skill missing, the
    // copy answers false and leaves "58", which gives the "installed version" error. Had the
    // marker been "59" and every installed `SKILL.md` present afterwards, the false would stand.
    if (auto current = ensure_system_skills_installation_current(home); !current)
      return std::unexpected(current.error());
    return synced;
  });
  std::expected<bool, std::string> result;
  // An exception that comes out of this await becomes error text, so callers find a failed job in
  // the same `std::expected` as a failed copy.
  try {
    result = co_await std::move(work);
  } catch (std::exception const& failure) {
    result = std::unexpected(fmt::format("system-skills sync task failed: {}", failure.what()));
  } catch (...) {
    result = std::unexpected(std::string("system-skills sync task failed: unknown failure"));
  }
  co_return result;
}

// `app` is taken by value, so the coroutine frame keeps its own handle while it waits for the run.
boost::asio::awaitable<std::expected<bool, std::string>> sync_system_skills_for_startup(
    framework::AppHandle app) {
  auto service = app.try_state<SystemSkillsService>();
  if (!service) co_return std::unexpected(std::string(kSystemSkillsUnavailable));
  auto synced = service->sync(app.runtime());
  co_return co_await std::move(synced);
}

}  // namespace quillop::skills
