// Every test program runs with HOME pointing at a fresh temporary folder that holds an empty
// data folder, set before main, and the day log's folder is fixed there at once: nothing can
// reach the real home folder, and a test's own HOME (removed after it) never becomes the log
// folder. The folder is removed at exit.

#include "log/logger.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct TemporaryHome {
  std::string path;

  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillop-test-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(path) / ".quillop");
    (void)quillop::log::logs_dir();
  }

  ~TemporaryHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TemporaryHome const temporary_home;

}  // namespace
