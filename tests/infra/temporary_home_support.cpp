// Every test of this program runs with HOME pointing at a fresh temporary folder, set
// before main so that nothing (the day log's folder is fixed on first use) can reach the
// real home folder. The folder is removed at exit.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct TemporaryHome {
  std::string path;

  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillop-infra-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
  }

  ~TemporaryHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TemporaryHome const temporary_home;

}  // namespace
