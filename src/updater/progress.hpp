#pragma once

// The download's progress reports, throttled: every 2 % (and 100 %) of a known size, or every
// 5 MiB crossed when the size is unknown.

#include <atomic>
#include <cstdint>
#include <optional>

namespace quillop::updater {

// The payload of "updater:download-progress"; keys in this order, all always present.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total{};
  std::optional<std::uint32_t> percent{};
};

struct ProgressReport {
  DownloadProgress progress;
  bool log_line = false;  // "[Updater] Download progress: N%" goes with it
};

// One download's bookkeeping. Thread-safety: `on_chunk` may be called from any thread.
class ProgressThrottle {
 public:
  static constexpr std::uint64_t unknown_size_step = 5u * 1024 * 1024;

  // Counts a chunk of `length` bytes of a body of `content_length` (0 or none: unknown) and
  // answers the report to make, if any.
  std::optional<ProgressReport> on_chunk(std::uint64_t length, std::optional<std::uint64_t> content_length);

 private:
  std::atomic<std::uint64_t> downloaded_{0};
  std::atomic<std::uint32_t> last_percent_{0};
};

}  // namespace quillop::updater
