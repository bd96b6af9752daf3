#pragma once
// Bands of sidecar ports for test programs and for the applications they start: a band is
// held through a lock on its own file, so that no two holders on this machine (of any test
// program, of any checkout) probe the same ports at once, and it is handed to the sidecar
// area through its test-only variable. Header-only: the temporary home, which is compiled
// on its own, takes one too.

#include "sidecar/manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace quillop::test_support {

class PortBand {
 public:
  // Band n is ports 20000 + 100n to 20000 + 100n + 99, locked through its file; the bands
  // end below the production range and below the kernel's ephemeral ports.
  static constexpr int kFirstBandPort = 20000;
  static constexpr int kBands = (sidecar::kFirstSidecarPort - kFirstBandPort) / sidecar::kTestPortBand;

  // The first free band; when every band is held, the first one any holder lets go: a holder
  // never probes on the production range. Waiting on one chosen band instead could deadlock,
  // since a program holds its own band while an application it starts waits for another.
  static PortBand take() {
    for (;;) {
      for (int band = 0; band < kBands; ++band) {
        int const fd = open_band(band);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return PortBand(fd, band);
        ::close(fd);
      }
      ::usleep(50'000);
    }
  }

  PortBand(PortBand&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), band_(other.band_) {}
  PortBand& operator=(PortBand&&) = delete;
  ~PortBand() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

  // The variable's value for this band.
  std::string base() const {
    return std::to_string(kFirstBandPort + band_ * sidecar::kTestPortBand);
  }

 private:
  PortBand(int fd, int band) : fd_(fd), band_(band) {}
  static int open_band(int band) {
    std::string const name = "/tmp/quillop-test-port-band-" + std::to_string(band) + ".lock";
    return ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }

  int fd_ = -1;
  int band_ = 0;
};

}  // namespace quillop::test_support
