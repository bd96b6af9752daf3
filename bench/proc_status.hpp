#pragma once

// One field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1 when it is missing.

#include <fstream>
#include <string>
#include <string_view>

namespace quillop::bench {

inline long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

}  // namespace quillop::bench
