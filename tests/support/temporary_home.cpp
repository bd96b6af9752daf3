// Every test program runs with HOME pointing at a fresh temporary folder that holds an empty
// data folder, set before main, and the day log's folder is fixed there at once: nothing can
// reach the real home folder, and a test's own HOME (removed after it) never becomes the log
// folder. The folder is removed at exit. Each program also takes a band of sidecar ports of
// its own, so that programs running side by side never probe the same port, and a system bus
// address where there is none.

#include "port_band.hpp"

#include "log/logger.hpp"
#include "sidecar/manager.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

struct TemporaryHome {
  std::string path;
  std::optional<quillop::test_support::PortBand> band;

  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillop-test-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(path) / ".quillop");
    (void)quillop::log::logs_dir();
    take_port_band();
    // No test takes an inhibition of the machine's own logind: the system bus is one that
    // does not exist unless a test starts its own (and every application it starts inherits this).
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path + "/no-system-bus").c_str(), 1);
  }

  // Sidecar ports: a band of the machine that no other holder has now, kept until this
  // program ends and named to the sidecar area through its test-only variable.
  void take_port_band() {
    band.emplace(quillop::test_support::PortBand::take());
    ::setenv(std::string(quillop::sidecar::kTestPortBaseVariable).c_str(), band->base().c_str(), 1);
  }

  ~TemporaryHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TemporaryHome const temporary_home;

}  // namespace
