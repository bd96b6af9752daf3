// Every test program runs with HOME pointing at a fresh temporary folder that holds an empty
// data folder, set before main, and the day log's folder is fixed there at once: nothing can
// reach the real home folder, and a test's own HOME (removed after it) never becomes the log
// folder. The folder is removed at exit. Each program also takes a band of sidecar ports of
// its own, so that programs running side by side never probe the same port.

#include "log/logger.hpp"
#include "sidecar/manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct TemporaryHome {
  std::string path;
  int band_lock = -1;

  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillop-test-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(path) / ".quillop");
    (void)quillop::log::logs_dir();
    take_port_band();
  }

  // Sidecar ports: a band of the machine that no other test program running now holds, kept
  // by a lock on its file until this program ends, and named to the sidecar area through its
  // test-only variable. Without a free band the production range stays.
  void take_port_band() {
    constexpr int kBands = 100;
    constexpr int kFirstBandPort = 20000;
    for (int band = 0; band < kBands; ++band) {
      std::string const name = "/tmp/quillop-test-port-band-" + std::to_string(band) + ".lock";
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      band_lock = fd;
      int const base = kFirstBandPort + band * quillop::sidecar::kTestPortBand;
      ::setenv(std::string(quillop::sidecar::kTestPortBaseVariable).c_str(), std::to_string(base).c_str(), 1);
      return;
    }
  }

  ~TemporaryHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    if (band_lock >= 0) ::close(band_lock);
  }
};

TemporaryHome const temporary_home;

}  // namespace
