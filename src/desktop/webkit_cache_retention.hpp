#pragma once

// Keeps the webviews' disk cache under a budget. The first successful `arm_once` starts one
// check task on the runtime: a first measurement a while after arming, then one every hour
// counted from the end of the previous one. A folder over 200 MiB has the disk cache dropped
// through the framework on the main thread (cookies and local storage stay); the headless
// backend only records the drop. The measurement runs on the blocking pool, never on a
// runtime worker or the main thread.

#include "desktop/timings.hpp"
#include "framework/app.hpp"
#include "runtime/join_handle.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::desktop::webkit_cache_retention {

// 200 MiB; a folder is over budget when strictly larger.
inline constexpr std::uint64_t kBudgetBytes = 209'715'200;

// The bytes of the regular files below `folder`, folders walked without following symbolic
// links; links, sockets and other kinds add nothing, and what cannot be listed or read adds
// nothing either (a missing folder is 0). Blocks on the file system.
std::uint64_t dir_bytes(std::filesystem::path const& folder);

// The info line of a measurement over budget ("[webkit-cache] NetworkCache=<MiB>MB over
// budget=200MB, dropping disk cache", the size rounded down), or none within it.
std::optional<std::string> over_budget_line(std::uint64_t bytes);

// Asks the framework to drop the disk cache; must run on the main thread (elsewhere it logs
// and does nothing). The outcome is logged when the framework answers.
void disk_cache_eviction(framework::AppHandle const& app);

// The once-armed check. Thread-safe. The check task holds values only and ends at `stop` (or
// with the object); it never ends on its own.
class CacheRetention {
 public:
  // Both must outlive the object.
  CacheRetention(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings);
  ~CacheRetention();
  CacheRetention(CacheRetention const&) = delete;
  CacheRetention& operator=(CacheRetention const&) = delete;

  // The application handle the check works through; `arm_once` arms nothing before it is
  // given. The first handle stays.
  void set_app_handle(framework::AppHandle const& app);

  // Starts the check unless it is started already: true for the one call that started it.
  // Without a handle, or when the handle names no cache folder (which is logged), nothing is
  // armed and a later call may arm. Returns at once.
  bool arm_once();
  bool armed() const { return armed_.load(); }

  // Ends the check task. Idempotent.
  void stop();

 private:
  runtime::Runtime& runtime_;
  runtime::Clock& clock_;
  Timings const timings_;
  std::atomic<bool> armed_ = false;
  mutable std::mutex mutex_;
  std::optional<framework::WeakAppHandle> handle_;  // guarded by mutex_
  std::optional<runtime::JoinHandle<void>> task_;   // guarded by mutex_
};

}  // namespace quillop::desktop::webkit_cache_retention
