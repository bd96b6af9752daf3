// Every test of this program runs with HOME pointing at a fresh temporary folder, set before
// main, and the log folder is fixed there at once, so nothing can reach the real home folder
// and a test's own HOME (removed after it) never becomes the log folder. The folder is
// removed at exit.

#include "infra/logger.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct TemporaryHome {
  std::string path;

  TemporaryHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillop-commands-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
    (void)quillop::logger::logs_dir();
  }

  ~TemporaryHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TemporaryHome const temporary_home;

}  // namespace
