#pragma once

// Keeps the crash folder (`~/.quillop/logs/crash`) within fixed limits: a sweep deletes
// every ".log" file that is too old or too large, then the oldest until both the count and
// the total-size budget hold. The owner sweeps at start and then every hour.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::app::crash_artifact_retention {

struct RetentionPolicy {
  std::size_t max_files = 20;
  std::uint64_t max_file_bytes = 52'428'800;
  std::uint64_t max_total_bytes = 209'715'200;
  std::chrono::seconds max_age{2'592'000};
};

struct CrashArtifact {
  std::filesystem::path path;
  std::string file_name;
  std::filesystem::file_time_type modified;
  std::uint64_t size = 0;
};

struct SweepReport {
  std::size_t scanned = 0;
  std::size_t age_deleted = 0;
  std::size_t oversized_deleted = 0;
  std::size_t budget_deleted = 0;
  std::size_t remaining = 0;
  std::uint64_t remaining_bytes = 0;
  friend bool operator==(SweepReport const&, SweepReport const&) = default;
};

// One sweep of `folder` as of `now`; a folder that cannot be listed gives zeros. Never fails.
SweepReport sweep_crash_artifacts(std::filesystem::path const& folder, RetentionPolicy const& policy,
                                  std::filesystem::file_time_type now);

inline constexpr std::chrono::seconds sweep_period{3600};

// Starts the owner for the home folder's crash folder as a detached task of `runtime`, each
// sweep on its blocking pool; without a home folder logs a warning and starts nothing.
void start_crash_artifact_retention_owner(runtime::Runtime& runtime);

}  // namespace quillop::app::crash_artifact_retention
