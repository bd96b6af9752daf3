// The web cache measurement against the system's own: `dir_bytes` over 100,000 files (1 to 4
// KiB each, in 100 folders of 10 sub-folders) against `du -sb <dir>` through /bin/sh, both with
// a warm cache (one untimed run each first). Goal: `dir_bytes` within 1.2 of the command at the
// median.
// Run: build/release/programs/cache_dir_bytes_bench [samples]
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

#include "desktop/webkit_cache_retention.hpp"
#include "timing.hpp"

// Fills a temporary tree with files, then times two ways of adding up its size in the same process
// and prints the medians and their ratio. Both ways run once before timing, and the first result
// of `dir_bytes` becomes the value that later samples are compared with. Samples alternate between
// the two, so a slow spell of the machine tends to fall on both. The ratio is printed but does not
// affect the exit code.
extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kSubFolders = 10;
constexpr int kFilesPerSubFolder = 100;

void generate(fs::path const& root) {
  std::string content(4096, 'x');
  int serial = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int sub = 0; sub < kSubFolders; ++sub) {
      char name[64];
      std::snprintf(name, sizeof name, "%02x/%02x", folder, sub);
      fs::create_directories(root / name);
      for (int file = 0; file < kFilesPerSubFolder; ++file, ++serial) {
        char file_name[32];
        std::snprintf(file_name, sizeof file_name, "%08d", serial);
        auto path = root / name / file_name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          std::perror(path.c_str());
          std::exit(2);
        }
        // Sizes run from 1024 to 4095 bytes, so `content` at 4096 covers the largest. File 100
        // gives 3700 % 3072 = 628, hence 1652 bytes. The sizes depend on the serial alone, so each
        // run builds the same tree.
        auto size = static_cast<std::size_t>(1024 + (serial * 37) % 3072);
        if (::write(fd, content.data(), size) != static_cast<ssize_t>(size)) std::exit(2);
        ::close(fd);
      }
    }
  }
}

// Blocks until the shell ends, so a caller's clock covers the spawn, the shell and the command.
// Returns the exit code, or -1 when the spawn fails or a signal ended the shell.
int run_shell(std::string const& command) {
  char const* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and `made`
  // points into it.
  char pattern[] = "/tmp/quillop-cache-bench-XXXXXX";
  char const* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  fs::path const root = made;
  std::printf("generating %d files...\n", kFolders * kSubFolders * kFilesPerSubFolder);
  std::fflush(stdout);
  generate(root);

  std::string const command = "du -sb '" + root.string() + "' > /dev/null";
  // These two calls are the untimed warm runs; moving them below the loop would put cold reads
  // into the first sample.
  auto const measured = quillop::desktop::webkit_cache_retention::dir_bytes(root);
  if (run_shell(command) != 0) std::printf("warning: the reference command failed\n");
  std::printf("dir_bytes: %llu bytes in regular files\n", static_cast<unsigned long long>(measured));

  std::vector<double> ours;
  std::vector<double> reference;
  for (int i = 0; i < samples; ++i) {
    auto start = Clock::now();
    auto bytes = quillop::desktop::webkit_cache_retention::dir_bytes(root);
    ours.push_back(millis_since(start));
    if (bytes != measured) std::printf("warning: the measurement changed\n");
    start = Clock::now();
    (void)run_shell(command);
    reference.push_back(millis_since(start));
    std::printf("run %d: dir_bytes %.1f ms, du -sb %.1f ms\n", i + 1, ours.back(), reference.back());
    std::fflush(stdout);
  }
  double const mine = median(ours);
  double const theirs = median(reference);
  std::printf("median of %d: dir_bytes %.1f ms, du -sb %.1f ms, ratio %.2f (goal <= 1.20)\n", samples, mine, theirs,
              mine / theirs);

  // With an error code the removal does not throw, so a leftover file cannot turn a finished
  // measurement into a failure.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::main(argc, argv); }
