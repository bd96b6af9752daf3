// Saving pane screenshots: a new file each time, never over an earlier one, and the failures
// named.
#include "browser/snapshot.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace quillop::browser_snapshot {
namespace {

std::string contents(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SaveScreenshot, pictures_of_one_millisecond_get_files_of_their_own) {
  test_support::ScratchDir scratch;
  auto const folder = scratch.path() / "data" / "browser-screenshots";
  std::vector<std::filesystem::path> saved;
  for (char mark : {'a', 'b', 'c'}) {
    auto path = save_screenshot(folder, 1'700'000'000'123, Png{static_cast<unsigned char>(mark)});
    ASSERT_TRUE(path.has_value()) << path.error();
    saved.push_back(*path);
  }
  EXPECT_EQ(saved[0], folder / "screenshot-1700000000123.png");
  EXPECT_EQ(saved[1], folder / "screenshot-1700000000123-1.png");
  EXPECT_EQ(saved[2], folder / "screenshot-1700000000123-2.png");
  EXPECT_EQ(contents(saved[0]), "a");
  EXPECT_EQ(contents(saved[1]), "b");
  EXPECT_EQ(contents(saved[2]), "c");
  auto before_epoch = save_screenshot(folder, -5, Png{1});
  ASSERT_TRUE(before_epoch.has_value());
  EXPECT_EQ(before_epoch->filename(), "screenshot-0.png");
}

TEST(SaveScreenshot, names_what_failed) {
  test_support::ScratchDir scratch;
  std::ofstream(scratch.path() / "taken") << "a file";
  auto blocked = save_screenshot(scratch.path() / "taken" / "browser-screenshots", 1, Png{1});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("failed to create screenshot dir: ")) << blocked.error();
  // A link planted where the file would go is not followed.
  auto const folder = scratch.path() / "shots";
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(scratch.path() / "elsewhere", folder / "screenshot-7.png");
  auto saved = save_screenshot(folder, 7, Png{1});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->filename(), "screenshot-7-1.png");
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "elsewhere"));
}

}  // namespace
}  // namespace quillop::browser_snapshot
