// The wiki's workspace scan against what its work cannot avoid: 10,000 files of 20 KiB
// (200 MB) in 100 folders, each read whole and hashed with SHA-256.
// - `probe::scan_fingerprints` (the sorted walk, the metadata and the digests);
// - `find <dir> -type f -print0 | xargs -0 sha256sum > /dev/null` through /bin/sh;
// both with a warm cache (one untimed run each first). Goal: the scan within 1.2 of the
// command at the median.
// Run: build/release/programs/wiki_scan_bench [samples]
//
// The program works in a temporary folder of its own and removes it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "timing.hpp"
#include "wiki/probe.hpp"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
namespace probe = quillop::wiki::probe;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 20 * 1024;

void write_file(fs::path const& path, std::string const& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::exit(2);
  }
  ::close(fd);
}

void generate(fs::path const& root) {
  std::string content(kFileBytes, '\0');
  unsigned state = 12345;
  int serial = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    char folder_name[32];
    std::snprintf(folder_name, sizeof folder_name, "module_%03d", folder);
    fs::create_directories(root / folder_name);
    for (int file = 0; file < kFilesPerFolder; ++file, ++serial) {
      // Distinct bytes per file, so no two digests are the same work.
      for (auto& byte : content) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>('a' + (state >> 16) % 26);
      }
      char name[32];
      std::snprintf(name, sizeof name, "file_%05d.txt", serial);
      write_file(root / folder_name / name, content);
    }
  }
}

int run_shell(std::string const& command) {
  char const* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char pattern[] = "/tmp/quillop-wiki-scan-bench-XXXXXX";
  char const* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  fs::path const root = made;
  std::printf("generating %d files of %zu bytes in %d folders...\n", kFolders * kFilesPerFolder, kFileBytes, kFolders);
  std::fflush(stdout);
  generate(root);

  std::string const command = "find '" + root.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  // Warm the cache and check both see every file.
  auto const first = probe::scan_fingerprints(root);
  std::size_t hashed = 0;
  for (auto const& print : first) hashed += print.hash.has_value() ? 1 : 0;
  if (run_shell(command) != 0) std::printf("warning: the reference command failed\n");
  std::printf("scan: %zu fingerprints, %zu hashed\n", first.size(), hashed);

  std::vector<double> scan_ms;
  std::vector<double> command_ms;
  for (int i = 0; i < samples; ++i) {
    auto start = Clock::now();
    auto const prints = probe::scan_fingerprints(root);
    scan_ms.push_back(millis_since(start));
    if (prints.size() != first.size()) std::printf("warning: the scan changed size\n");
    start = Clock::now();
    (void)run_shell(command);
    command_ms.push_back(millis_since(start));
    std::printf("run %d: scan %.1f ms, find+sha256sum %.1f ms\n", i + 1, scan_ms.back(), command_ms.back());
    std::fflush(stdout);
  }
  double const scan = median(scan_ms);
  double const reference = median(command_ms);
  std::printf("median of %d: scan_fingerprints %.1f ms, find|xargs sha256sum %.1f ms, ratio %.2f (goal <= 1.20)\n",
              samples, scan, reference, scan / reference);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::main(argc, argv); }
