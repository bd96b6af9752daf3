#pragma once

// A helper thread that swaps two entries of one folder without pause (`renameat2` with
// `RENAME_EXCHANGE`), as an attacker would swap a folder and a link to outside while a
// command checks a path and then uses it. Stopping leaves both names as they were at the
// start.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace quillop::test_support {

class ExchangeLoop {
 public:
  // Starts swapping `first` and `second` (both must exist, in one file system) and returns
  // once the first swap is done: on a loaded machine the thread may be slow to run, and a
  // test's rounds would otherwise all be over before it swapped anything.
  ExchangeLoop(std::filesystem::path first, std::filesystem::path second);
  // Stops, then swaps once more if needed so that each name holds its original entry.
  ~ExchangeLoop();
  ExchangeLoop(ExchangeLoop const&) = delete;
  ExchangeLoop& operator=(ExchangeLoop const&) = delete;

  // How many swaps succeeded so far.
  std::uint64_t swaps() const { return swaps_.load(std::memory_order_relaxed); }

 private:
  std::filesystem::path first_;
  std::filesystem::path second_;
  std::atomic<std::uint64_t> swaps_{0};
  std::jthread thread_;
};

}  // namespace quillop::test_support
