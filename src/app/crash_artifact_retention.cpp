/*
 * Keeps the crash log folder within limits on age, file size, file count and total bytes. A sweep
 * first deletes files that break a limit on their own, then deletes the oldest of the rest until
 * count and total both fit. A background coroutine runs the sweep on the blocking pool, logs when
 * something was deleted or the sweep failed, and sleeps before the next round.
 */
#include "identity/data_folder.hpp"
#include "app/crash_artifact_retention.hpp"

#include "app/app_lock.hpp"
#include "log/logger.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace quillop::app::crash_artifact_retention {

SweepReport sweep_crash_artifacts(std::filesystem::path const& folder, RetentionPolicy const& policy,
                                  std::filesystem::file_time_type now) {
  SweepReport report;
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  // A folder that doesn't exist yet ends here with an all-zero report, which the caller doesn't
  // log.
  if (ec) return report;
  std::vector<CrashArtifact> candidates;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto const& entry = *it;
    if (entry.path().extension() != ".log") continue;
    std::error_code status_error;
    // The entry's own type is checked, so links and folders with a .log name are left alone.
    auto status = entry.symlink_status(status_error);
    if (status_error || !std::filesystem::is_regular_file(status)) continue;
    auto size = entry.file_size(status_error);
    if (status_error) continue;
    auto modified = entry.last_write_time(status_error);
    // An unreadable time counts as the 1970 epoch, which puts the file among the first to go.
    if (status_error) modified = std::filesystem::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    ++report.scanned;
    CrashArtifact artifact{entry.path(), entry.path().filename().string(), modified, size};
    // The first test keeps a file dated in the future from counting as old. A file exactly max_age
    // old stays.
    bool too_old = now > artifact.modified && now - artifact.modified > policy.max_age;
    bool oversized = artifact.size > policy.max_file_bytes;
    if (too_old || oversized) {
      std::error_code remove_error;
      if (std::filesystem::remove(artifact.path, remove_error)) {
        // A file that is both too old and too large is counted once, as oversized. One that could
        // not be removed falls through to the candidates, so its size still counts towards the
        // budget.
        ++(oversized ? report.oversized_deleted : report.age_deleted);
        continue;
      }
    }
    candidates.push_back(std::move(artifact));
  }
  // Oldest first, with the name as tie-breaker so that equal times give a fixed order.
  std::ranges::sort(candidates, [](CrashArtifact const& a, CrashArtifact const& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.file_name < b.file_name;
  });
  std::uint64_t total = 0;
  for (auto const& artifact : candidates) total += artifact.size;
  std::size_t left = candidates.size();
  // With limits of 2 files and 45 bytes, files of 10, 20 and 30 bytes from oldest to newest start
  // at 3 files and 60 bytes. Removing the first leaves 2 and 50, still too many bytes; removing
  // the second leaves 1 and 30, and the loop stops. A file that can't be removed keeps its share,
  // so newer ones go in its place.
  for (auto& artifact : candidates) {
    if (left <= policy.max_files && total <= policy.max_total_bytes) break;
    std::error_code remove_error;
    if (!std::filesystem::remove(artifact.path, remove_error)) continue;
    ++report.budget_deleted;
    --left;
    total -= std::min(total, artifact.size);
  }
  report.remaining = left;
  report.remaining_bytes = total;
  return report;
}

namespace {

boost::asio::awaitable<void> retention_owner(runtime::Runtime& runtime, std::filesystem::path folder) {
  for (;;) {
    std::optional<SweepReport> report;
    std::string failure;
    try {
      // The folder is copied into each job because the loop needs it again. An exception from the
      // sweep is caught and logged, so one failed round doesn't end the later ones.
      auto sweep = runtime.spawn_blocking(
          [folder] { return sweep_crash_artifacts(folder, RetentionPolicy{}, std::filesystem::file_time_type::clock::now()); });
      report = co_await std::move(sweep);
    } catch (std::exception const& error) {
      failure = error.what();
    }
    if (!report) {
      log::unified_log(log::LogLevel::warn, fmt::format("[crash-retention] sweep task failed: {}", failure));
    } else if (report->age_deleted + report->oversized_deleted + report->budget_deleted != 0) {
      log::unified_log(log::LogLevel::info,
                    fmt::format("[crash-retention] age_deleted={} oversized_deleted={} budget_deleted={} remaining={} bytes={}",
                                report->age_deleted, report->oversized_deleted, report->budget_deleted, report->remaining,
                                report->remaining_bytes));
    }
    co_await runtime::sleep_for(sweep_period);
  }
}

}  // namespace

void start_crash_artifact_retention_owner(runtime::Runtime& runtime) {
  auto data = identity::quillop_data_dir();
  if (!data) {
    log::unified_log(log::LogLevel::warn, "[crash-retention] Home directory unavailable; retention disabled");
    return;
  }
  runtime.spawn(retention_owner(runtime, *data / "logs" / "crash"));
}

}  // namespace quillop::app::crash_artifact_retention
