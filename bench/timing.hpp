#pragma once

// The two figures every benchmark takes of its samples: how long a step took and the middle
// of a run.

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

inline double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace bench
