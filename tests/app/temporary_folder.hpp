/*
 * Gives a test a folder that lives as long as its object, with helpers that write and read whole
 * files byte for byte.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace quillop::app::testing {

// A fresh folder under /tmp, removed with everything in it.
struct TemporaryFolder {
  TemporaryFolder() {
    char pattern[] = "/tmp/quillop-app-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // Creates missing parent folders first and replaces a file that already exists.
  void write(std::filesystem::path const& relative, std::string_view text) const {
    std::filesystem::create_directories((path / relative).parent_path());
    std::ofstream(path / relative, std::ios::binary) << text;
  }
  std::filesystem::path path;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace quillop::app::testing
