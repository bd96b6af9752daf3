#pragma once

// A scratch tree for the path tests: `home()` is HOME and `temporary()` is TMPDIR for the
// test's lifetime, and `external()` lies under neither (a folder on "another volume"). Every
// folder is canonical, so answers compare directly.

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quillop::workspace_files::testing {

class ScratchHome : public ::testing::Test {
 protected:
  ScratchHome()
      : base_(std::filesystem::canonical(folder_.path())),
        home_variable_("HOME", (base_ / "home").string()),
        temporary_variable_("TMPDIR", (base_ / "tmp").string()) {
    for (char const* name : {"home", "tmp", "external"})
      std::filesystem::create_directories(base_ / name);
  }

  std::filesystem::path home() const { return base_ / "home"; }
  std::filesystem::path temporary() const { return base_ / "tmp"; }
  std::filesystem::path external() const { return base_ / "external"; }

  // Writes `content` to `path`, making its folders.
  static std::filesystem::path write(std::filesystem::path const& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string read(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  process::testing::TemporaryFolder folder_;
  std::filesystem::path base_;
  process::testing::ScopedVariable home_variable_;
  process::testing::ScopedVariable temporary_variable_;
};

inline std::unexpected<std::string> refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

inline std::optional<std::string_view> view_of(std::optional<std::string> const& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The error of `result`, or "<ok>" when it succeeded, for prefix checks.
template <class T>
std::string error_of(std::expected<T, std::string> const& result) {
  return result ? std::string("<ok>") : result.error();
}

}  // namespace quillop::workspace_files::testing
