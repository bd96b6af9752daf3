/*
 * Swaps two directory entries over and over on a background thread and counts the successful
 * swaps. The destructor uses the parity of that count to decide whether one more swap must put the
 * names back.
 */
#include "support/exchange_loop.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <utility>

namespace quillop::test_support {

ExchangeLoop::ExchangeLoop(std::filesystem::path first, std::filesystem::path second)
    : first_(std::move(first)), second_(std::move(second)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) == 0)
        swaps_.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Bounded for a swap that can never succeed; the test's own check of `swaps` then says so.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (swaps_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
}

ExchangeLoop::~ExchangeLoop() {
  thread_.request_stop();
  thread_.join();
  // Read after the join, so the count is final: after 7 swaps the names are crossed and an eighth
  // restores them, after 8 nothing is left to do.
  if (swaps_.load() % 2 == 1) ::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE);
}

}  // namespace quillop::test_support
