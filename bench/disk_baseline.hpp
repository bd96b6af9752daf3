#pragma once

// What the benchmarks of whole-file rewrites share: the percentiles of a run's samples and
// the disk work a rewrite cannot avoid, measured on the same bytes and file system.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "timing.hpp"

namespace bench {

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
};

inline Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
  };
  return {at(0.50), at(0.95)};
}

// Writes `bytes` to `name`.tmp in `folder`, flushes it, renames it over `name` and flushes
// the folder.
inline bool write_sync_rename(std::filesystem::path const& folder, std::string const& name,
                              std::string const& bytes) {
  auto const tmp = folder / (name + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  char const* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), (folder / name).c_str()) == 0;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok;
}

}  // namespace bench
