// The memory inventory of a workspace with 2,000 daily logs and 500 topic notes, against what
// its work cannot avoid: listing the same four folders with readdir and inspecting each entry
// with lstat (goal: within 1.5 at the median).
// Run: build/<tree>/programs/memory_inventory_bench [samples]
//
// The program works in a temporary folder of its own and removes it.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk_baseline.hpp"
#include "workspace_files/memory_files.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;
namespace memory_files = quillop::workspace_files::memory_files;

constexpr int kDailyLogs = 2000;
constexpr int kTopics = 500;

void put(fs::path const& path, std::string const& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// 2,000 distinct dates, 28 days a month from year 2000 on.
std::string daily_name(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.md", 2000 + index / (12 * 28),
                1 + index / 28 % 12, 1 + index % 28);
  return name;
}

// What the inventory must at least do: list each memory folder and inspect every entry.
std::size_t readdir_and_lstat(fs::path const& root) {
  std::size_t seen = 0;
  for (char const* folder : {".claude/rules", "memory/topics", "memory", "memory/gardener"}) {
    fs::path const dir = root / folder;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) continue;
    while (dirent const* item = ::readdir(listing)) {
      if (item->d_name[0] == '.' &&
          (item->d_name[1] == '\0' || (item->d_name[1] == '.' && item->d_name[2] == '\0')))
        continue;
      struct stat info {};
      if (::lstat((dir / item->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++seen;
    }
    ::closedir(listing);
  }
  return seen;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  int const samples = argc > 1 ? std::atoi(argv[1]) : 30;
  fs::path const base =
      fs::temp_directory_path() / ("memory-inventory-bench-" + std::to_string(::getpid()));
  fs::path const root = base / "ws";
  fs::create_directories(root / "memory/topics");
  fs::create_directories(root / "memory/gardener");
  for (int i = 0; i < kDailyLogs; ++i) put(root / "memory" / daily_name(i), "# log\n");
  for (int i = 0; i < kTopics; ++i)
    put(root / "memory/topics" / ("topic-" + std::to_string(i) + ".md"), "# t\n");
  put(root / "memory/gardener/state.json", "{}");
  put(root / "CLAUDE.md", "# workspace\n");

  std::string const workspace = fs::canonical(root).string();
  auto warm = memory_files::memory_inventory(workspace);
  if (!warm) {
    std::fprintf(stderr, "inventory failed: %s\n", warm.error().c_str());
    return 1;
  }
  std::size_t const baseline_count = readdir_and_lstat(root);

  std::vector<double> inventory_ms;
  std::vector<double> baseline_ms;
  for (int i = 0; i < samples; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto listed = memory_files::memory_inventory(workspace);
    inventory_ms.push_back(millis_since(start));
    if (!listed || listed->size() != warm->size()) return 1;
    start = std::chrono::steady_clock::now();
    if (readdir_and_lstat(root) != baseline_count) return 1;
    baseline_ms.push_back(millis_since(start));
  }
  auto const inventory = percentiles(inventory_ms);
  auto const baseline = percentiles(baseline_ms);
  std::printf("entries: inventory %zu, readdir+lstat regular files %zu\n", warm->size(),
              baseline_count);
  std::printf("inventory      p50 %.3f ms  p95 %.3f ms\n", inventory.p50, inventory.p95);
  std::printf("readdir+lstat  p50 %.3f ms  p95 %.3f ms\n", baseline.p50, baseline.p95);
  std::printf("ratio at the median: %.2f (goal <= 1.5)\n", inventory.p50 / baseline.p50);
  fs::remove_all(base);
  return 0;
}
