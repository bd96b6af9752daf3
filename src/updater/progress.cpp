/*
 * Adds up chunk sizes with atomics and decides which chunks deserve a progress report, so that
 * concurrent callers do not announce the same percentage step twice.
 */
#include "updater/progress.hpp"

#include <algorithm>

namespace quillop::updater {

std::optional<ProgressReport> ProgressThrottle::on_chunk(std::uint64_t length,
                                                         std::optional<std::uint64_t> content_length) {
  std::uint64_t const before = downloaded_.fetch_add(length);
  std::uint64_t const downloaded = before + length;
  if (content_length && *content_length != 0) {
    double const ratio = static_cast<double>(downloaded) / static_cast<double>(*content_length) * 100.0;
    // Clamping first keeps the conversion to a 32-bit integer in range; a body longer than
    // announced then counts as 100.
    double const clamped = std::clamp(ratio, 0.0, 4294967295.0);
    auto const percent = std::min<std::uint32_t>(static_cast<std::uint32_t>(clamped), 100);
    std::uint32_t last = last_percent_.load();
    while (true) {
      bool const due = percent >= last + 2 || (percent == 100 && last != 100);
      if (!due) return std::nullopt;
      // A failed exchange reloads last, and the step is judged again.
      if (last_percent_.compare_exchange_weak(last, percent)) break;
    }
    // Going from 24 to 26 passes a quarter (24 / 25 is 0, 26 / 25 is 1), so that report is also
    // logged.
    return ProgressReport{.progress = {.downloaded = downloaded, .total = *content_length, .percent = percent},
                          .log_line = percent / 25 > last / 25};
  }
  if (downloaded / unknown_size_step > before / unknown_size_step)
    return ProgressReport{.progress = {.downloaded = downloaded}};
  return std::nullopt;
}

}  // namespace quillop::updater
