#pragma once

// The skills that ship with the program. They are kept in the resource folder under
// "bundled-skills", one folder per skill with its entry file `SKILL.md`, and copied into the
// per-user skills folder `~/.quillop/skills`, from which workspaces link them. The marker
// `~/.quillop/.system-skills-version` records which generation was installed, so the copy
// runs once per generation and again whenever an installed skill has lost its `SKILL.md`.
//
// The marker is written only after a run in which every shipped skill was present and
// complete: a run that stopped half way or met an incomplete shipped skill leaves the old
// marker (or none), and the next run copies again.
//
// Runs are serialised by the `SystemSkillsService`'s lock; the file work runs on the
// blocking pool. No lock is taken across processes.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/mutex.hpp"

namespace quillop::framework {
class AppHandle;
}

namespace quillop::runtime {
class Runtime;
}

namespace quillop::skills {

// The generation of the shipped skills; the marker holds exactly these bytes.
inline constexpr std::string_view kSystemSkillsVersion = "59";
// The marker's name in the data folder (beside `skills`, not inside it).
inline constexpr std::string_view kSystemSkillsVersionFile = ".system-skills-version";
// The resource folder's sub-folder of shipped skills.
inline constexpr std::string_view kBundledSkillsFolder = "bundled-skills";
// The per-user skills folder's name in the data folder.
inline constexpr std::string_view kSkillsFolder = "skills";
// The one shipped skill with a folder that is never installed.
inline constexpr std::string_view kNovelWritingSkill = "novel-writing";
inline constexpr std::string_view kNovelWritingReferences = "references";

// The thirteen system skills, in the order of copying, of the completeness test and of the
// names in the summary log line.
inline constexpr std::array<std::string_view, 13> kSystemSkills = {
    "task-alignment",          "task-implement",          "download-anything",
    "agent-browser",           "quillop-cli",             "quillop-task-automation",
    "quillop-docs",            "tool-creator",            "quillop-memory-update",
    "quillop-memory-gardener", "quillop-memory-molt",     "prompt-writer",
    "novel-writing",
};

// How installing one skill ended. Copy failures are error texts, not outcomes.
enum class SystemSkillSyncOutcome {
  synced,
  source_missing,     // the shipped folder cannot be examined (in practice: is absent)
  source_incomplete,  // the shipped folder has no regular file `SKILL.md`
};

// True when `folder / "SKILL.md"` is a regular file; a link that leads to one counts.
bool skill_dir_is_complete(std::filesystem::path const& folder);

// True when every system skill under `skills_dir` is complete, tested in table order and
// stopping at the first that is not.
bool all_installed_system_skills_complete(std::filesystem::path const& skills_dir);

// Installs the shipped folder `source` over `target`. An absent or incomplete source
// leaves the target untouched. Otherwise the target is cleared first without following a
// link (a linked skill is unlinked, its target left alone; a failed clear is logged and the
// copy merges on top), then copied: "novel-writing" entry by entry without its "references"
// folder (one left in the target is deleted), every other skill with
// `workspace_files::merge_dir_recursive`. A copy failure answers its text. Blocking.
std::expected<SystemSkillSyncOutcome, std::string> sync_one_system_skill(
    std::filesystem::path const& source, std::filesystem::path const& target);

// The whole installation for the home folder `home` (nothing: "Home dir not found") from
// the resource folder `resource_dir` (its error answers "Resource dir: {error}"). Answers
// false without touching anything when the marker already reads the current version and
// every installed skill is complete; otherwise copies every skill in table order, writes the
// marker only when none was missing or incomplete, logs the "[system-skills] Synced v59"
// summary and answers whether the run was complete. The first copy failure answers
// "sync {name}: {error}" and leaves the marker alone. Blocking.
std::expected<bool, std::string> sync_system_skills_blocking(
    std::optional<std::filesystem::path> const& home,
    std::expected<std::filesystem::path, std::string> const& resource_dir);

// Success when the marker under `home` reads the current version and every installed
// system skill is complete; otherwise one of the "system skills are not ready: " errors
// (or "Home dir not found"). Blocking.
std::expected<void, std::string> ensure_system_skills_installation_current(
    std::optional<std::filesystem::path> const& home);

// Where a run finds the home folder and the resource folder; asked afresh on every run.
struct SystemSkillSources {
  std::function<std::optional<std::filesystem::path>()> home;
  std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
};

// The home folder from the environment and the staged tree's resource folder.
SystemSkillSources application_sources();

// The one owner of the installation's lock. The application keeps one as managed state;
// the start-up recovery and `cmd_sync_system_skills` both run through it.
//
// Thread-safety: `sync` may be called from any number of coroutines at once; they queue on
// the lock in arrival order and each makes its own skip test.
class SystemSkillsService {
 public:
  explicit SystemSkillsService(SystemSkillSources sources = application_sources());
  SystemSkillsService(SystemSkillsService const&) = delete;
  SystemSkillsService& operator=(SystemSkillsService const&) = delete;

  // Holds the lock for the whole run and runs, as one job on `runtime`'s blocking pool, the
  // installation and then (only if it succeeded) the verification, whose error replaces the
  // success. A job that fails answers "system-skills sync task failed: {error}".
  // Requires: `runtime` outlives the returned coroutine.
  boost::asio::awaitable<std::expected<bool, std::string>> sync(runtime::Runtime& runtime);

  // A snapshot for tests: whether a run holds the lock, how many wait for it.
  bool is_running() const { return lock_->is_locked(); }
  std::size_t waiting() const { return lock_->waiter_count(); }

 private:
  SystemSkillSources const sources_;
  // Shared with the guard a run's blocking job holds.
  std::shared_ptr<runtime::Mutex> const lock_;
};

inline constexpr std::string_view kSystemSkillsUnavailable = "system skills are not available";

// The installation through the application's `SystemSkillsService` (its absence answers
// `kSystemSkillsUnavailable`): success with the flag, or an error text.
boost::asio::awaitable<std::expected<bool, std::string>> sync_system_skills_for_startup(
    framework::AppHandle app);

}  // namespace quillop::skills
