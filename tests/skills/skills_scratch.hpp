#pragma once

// A scratch tree for the skills tests: HOME is `home()` for the test's lifetime (its data
// folder `data()` made empty), a workspace folder `workspace()` and a folder `outside()`
// that belongs to neither. Every folder is canonical, so paths compare directly.

#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace quillop::skills::testing {

class SkillsScratch : public ::testing::Test {
 protected:
  SkillsScratch()
      : base_(std::filesystem::canonical(folder_.path())), home_variable_("HOME", (base_ / "home").string()) {
    for (auto const& folder : {data(), workspace(), outside()}) std::filesystem::create_directories(folder);
  }

  std::filesystem::path home() const { return base_ / "home"; }
  std::filesystem::path data() const { return home() / ".quillop"; }
  std::filesystem::path workspace() const { return base_ / "ws"; }
  std::filesystem::path outside() const { return base_ / "outside"; }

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

  // A per-user skill folder with a `SKILL.md` of `content`.
  std::filesystem::path add_user_skill(std::string const& name, std::string_view content = "Does one thing.\n") const {
    return write(data() / "skills" / name / "SKILL.md", content).parent_path();
  }

  static bool is_link(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
  }

  static std::string link_text(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
  }

 private:
  test_support::ScratchDir folder_;
  std::filesystem::path base_;
  test_support::ScopedVariable home_variable_;
};

}  // namespace quillop::skills::testing
