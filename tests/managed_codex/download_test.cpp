/*
 * Checks the two pure rules behind the stored progress, with tables and no transfer: how received
 * and total bytes become a percent, and when that percent is due to be written.
 */
#include "managed_codex/download.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillop::managed_codex {
namespace {

using std::chrono::milliseconds;

// 199 of 200 is 99.5 and gives 99, so 100 appears only when all bytes are there. More bytes than
// the total stay at 100, and a total of 0 counts as unknown.
TEST(ManagedCodexDownload, the_percent_is_rounded_down_capped_and_absent_without_a_total) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::optional<std::uint8_t> percent;
  };
  auto const huge = std::numeric_limits<std::uint64_t>::max();
  Case const cases[] = {
      {0, 200, 0},          {1, 200, 0},        {2, 200, 1},   {199, 200, 99},
      {200, 200, 100},      {300, 200, 100},    {5, 0, std::nullopt},
      {5, std::nullopt, std::nullopt},
      // No overflow on the way: received × 100 does not fit in 64 bits.
      {huge / 2, huge, 49}, {huge, huge, 100},
  };
  for (auto const& c : cases)
    EXPECT_EQ(download_percent(c.received, c.total), c.percent) << c.received << " of " << c.total.value_or(0);
}

// A change of percent is due at once, otherwise the interval decides, and 1000 ms already counts
// as passed. The first case has neither a change nor elapsed time: it is due because nothing has
// been received yet.
TEST(ManagedCodexDownload, progress_is_written_on_each_percent_and_at_most_once_a_second_within_one) {
  struct Case {
    char const* name;
    std::uint64_t received;
    std::optional<std::uint8_t> percent;
    std::optional<std::uint8_t> last;
    milliseconds since;
    bool due;
  };
  Case const cases[] = {
      {"the first write", 0, 0, 0, milliseconds(0), true},
      {"the same percent within the second", 10, 3, 3, milliseconds(999), false},
      {"the same percent a second later", 10, 3, 3, milliseconds(1000), true},
      {"a new percent at once", 10, 4, 3, milliseconds(1), true},
      {"no total, within the second", 10, std::nullopt, std::nullopt, milliseconds(500), false},
      {"no total, a second later", 10, std::nullopt, std::nullopt, milliseconds(1000), true},
      {"a total appearing", 10, 0, std::nullopt, milliseconds(1), true},
  };
  for (auto const& c : cases)
    EXPECT_EQ(download_progress_due(c.received, c.percent, c.last, c.since, milliseconds(1000)), c.due) << c.name;
}

}  // namespace
}  // namespace quillop::managed_codex
