/*
 * Measures the web cache folder at intervals and asks the framework to empty it when it is over
 * budget. arm_once locates the folder and spawns the check task, which sleeps, measures on the
 * blocking pool and posts an eviction to the main thread when needed. The application handle has
 * to be set before arming can succeed. The mutex guards the handle and the task, while the atomic
 * flag decides which caller starts the task.
 */
#include "desktop/webkit_cache_retention.hpp"

#include "framework/web_cache.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

namespace quillop::desktop::webkit_cache_retention {
namespace {

constexpr std::uint64_t kMebibyte = 1'048'576;

// The sum below the open folder `fd`, which this call closes. Walked through descriptors
// (openat, fstatat without following links), so a folder swapped for a link mid-walk is not
// followed and no path is built per entry.
std::uint64_t bytes_below(int fd) {
  // On success the listing owns the descriptor and closedir closes it; on failure it is still
  // ours, hence the explicit close.
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    // Following "." would recurse without end, and ".." would climb out of the folder.
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat info {};
    // Some file systems report no entry type, so an unknown one is looked up; a regular file needs
    // the call anyway for its size. Known folders and links skip it.
    if (type == DT_UNKNOWN || type == DT_REG) {
      // A file deleted since it was listed fails here and is skipped.
      if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(info.st_mode)) {
        // This is the file's length, not the blocks it occupies, so a sparse file counts in full.
        total += static_cast<std::uint64_t>(info.st_size);
        continue;
      }
      if (!S_ISDIR(info.st_mode)) continue;
      type = DT_DIR;
    }
    if (type != DT_DIR) continue;
    // The parent stays open while the child is summed, so the walk holds one descriptor per level
    // of depth.
    int child = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    total += bytes_below(child);
  }
  ::closedir(listing);
  return total;
}

boost::asio::awaitable<void> check_task(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings,
                                        framework::WeakAppHandle app, std::filesystem::path folder) {
  // The task keeps only a weak application handle, so its long sleeps do not keep the application
  // alive.
  co_await clock.sleep_for(timings.cache_first_check);
  for (;;) {
    // Fresh in each round: after a failed measurement it stays empty, and the budget test is
    // skipped instead of using an old figure.
    std::optional<std::uint64_t> measured;
    try {
      // The closure copies the path, so the job on the pool does not depend on this coroutine's
      // frame.
      auto measure = [folder] { return dir_bytes(folder); };
      auto work = runtime.spawn_blocking(std::move(measure));
      measured = co_await std::move(work);
    } catch (boost::system::system_error const& error) {
      // An abort of the task itself ends it here.
      if (error.code() == boost::asio::error::operation_aborted) throw;
      log::unified_log(log::LogLevel::warn, fmt::format("[webkit-cache] measurement failed: {}", error.what()));
    } catch (std::exception const& error) {
      log::unified_log(log::LogLevel::warn, fmt::format("[webkit-cache] measurement failed: {}", error.what()));
    }
    if (measured) {
      if (auto line = over_budget_line(*measured)) {
        log::unified_log(log::LogLevel::info, std::move(*line));
        // The posted closure carries a strong handle, which keeps the application's state
        // reachable until the main thread runs it.
        if (auto handle = app.lock())
          handle->run_on_main_thread([handle = *handle] { disk_cache_eviction(handle); });
        else
          log::unified_log(log::LogLevel::warn, "[webkit-cache] main-thread dispatch failed: the application has ended");
      }
    }
    // Also reached after a failed measurement, so errors are retried at the normal interval and
    // not in a tight loop.
    co_await clock.sleep_for(timings.cache_check_interval);
  }
}

}  // namespace

std::uint64_t dir_bytes(std::filesystem::path const& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return bytes_below(fd);
}

std::optional<std::string> over_budget_line(std::uint64_t bytes) {
  // Exactly 209,715,200 bytes gives no line. One byte more gives "NetworkCache=200MB over
  // budget=200MB", since the division rounds down; 262,144,000 bytes reads as 250MB.
  if (bytes <= kBudgetBytes) return std::nullopt;
  return fmt::format("[webkit-cache] NetworkCache={}MB over budget={}MB, dropping disk cache", bytes / kMebibyte,
                     kBudgetBytes / kMebibyte);
}

void disk_cache_eviction(framework::AppHandle const& app) {
  if (!app.is_main_thread()) {
    log::unified_log(log::LogLevel::warn, "[webkit-cache] not on the main thread; skipping eviction");
    return;
  }
  auto cache = app.try_state<framework::WebCache>();
  if (!cache) {
    log::unified_log(log::LogLevel::warn, "[webkit-cache] the application has no web cache; skipping eviction");
    return;
  }
  // The callback captures nothing, so it may run after this function has returned.
  cache->drop_disk_cache([](std::expected<framework::WebCache::Drop, std::string> outcome) {
    if (!outcome) {
      log::unified_log(log::LogLevel::warn, fmt::format("[webkit-cache] disk cache drop failed: {}", outcome.error()));
    } else if (*outcome == framework::WebCache::Drop::dropped) {
      log::unified_log(log::LogLevel::info, "[webkit-cache] disk cache dropped; pages re-download on next visit");
    } else {
      log::unified_log(log::LogLevel::info, "[webkit-cache] headless backend: disk cache drop recorded, not performed");
    }
  });
}

CacheRetention::CacheRetention(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings)
    : runtime_(runtime), clock_(clock), timings_(timings) {}

CacheRetention::~CacheRetention() { stop(); }

void CacheRetention::set_app_handle(framework::AppHandle const& app) {
  std::lock_guard lock(mutex_);
  // Held weakly because this object can itself be part of the application's managed state; a
  // strong handle back would form a cycle.
  if (!handle_) handle_ = app.downgrade();
}

bool CacheRetention::arm_once() {
  // Only a shortcut for later calls; the exchange below settles which caller arms.
  if (armed_.load()) return false;
  std::optional<framework::AppHandle> app;
  {
    // The lock covers just the upgrade of the handle and is released before calling into the
    // framework.
    std::lock_guard lock(mutex_);
    if (handle_) app = handle_->lock();
  }
  if (!app) return false;
  auto cache = app->try_state<framework::WebCache>();
  auto folder = cache ? cache->network_cache_folder() : std::nullopt;
  if (!folder) {
    log::unified_log(log::LogLevel::warn, "[webkit-cache] cannot locate the WebKit cache directory; retention disabled");
    return false;
  }
  bool expected = false;
  // Two callers can both get this far, and the exchange lets one through. It comes after the
  // folder lookup, so a failed lookup leaves the flag clear for another try.
  if (!armed_.compare_exchange_strong(expected, true)) return false;
  std::lock_guard lock(mutex_);
  task_ = runtime_.spawn(check_task(runtime_, clock_, timings_, app->downgrade(), std::move(*folder)));
  return true;
}

// The armed flag stays set, so a check that was started and stopped cannot be armed again on this
// object.
void CacheRetention::stop() {
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(task_);
    // A moved-from optional still counts as engaged; the reset makes a second stop find no task.
    // The abort then runs outside the lock.
    task_.reset();
  }
  if (task) task->abort();
}

}  // namespace quillop::desktop::webkit_cache_retention
