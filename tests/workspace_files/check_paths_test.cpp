/*
 * Checks how paths are classified as file, folder or missing, first for entries relative to a
 * workspace root, then for absolute local paths, and how the answer is written as JSON. A fixture
 * builds a small workspace with one link that stays inside and one that leads out, and two case
 * tables run over it. A refused path gives the same answer as an absent one, so these checks
 * report no separate error.
 */
#include "workspace_files/check_paths.hpp"

#include "json/json.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

namespace quillop::workspace_files::check_paths {
namespace {

namespace fs = std::filesystem;
using testing::view_of;

// A missing entry still carries the type "file", so `type` says something about the disk just when
// `exists` is true.
PathInfo const kMissing{.exists = false, .type = "file"};
PathInfo const kFile{.exists = true, .type = "file"};
PathInfo const kFolder{.exists = true, .type = "dir"};

class PathChecks : public testing::ScratchHome {
 protected:
  PathChecks() {
    write(root_ / "src" / "main.cpp", "x");
    write(home() / "elsewhere" / "b.txt", "b");
    fs::create_symlink(root_ / "src", root_ / "src-link");
    fs::create_symlink(home() / "elsewhere", root_ / "away");
  }
  fs::path const root_ = home() / "ws";
};

TEST_F(PathChecks, workspace_entries_read_as_file_folder_or_missing) {
  struct Case {
    std::string path;
    PathInfo expected;
  };
  // Both `away/b.txt` and `../ws/src` lead to entries that exist. The first is refused because the
  // link leaves the root, the second because of its `..`, although it would come back inside.
  Case const cases[] = {
      {"src/main.cpp", kFile},
      {"  src/main.cpp\t", kFile},
      {"src", kFolder},
      {"src-link", kFolder},
      {"", kMissing},
      {"   ", kMissing},
      {"src/missing.cpp", kMissing},
      {"away/b.txt", kMissing},
      {"../ws/src", kMissing},
      {"/etc/hostname", kMissing},
  };
  for (auto const& c : cases)
    EXPECT_EQ(check_one(root_, c.path), c.expected) << "'" << c.path << "'";
}

TEST_F(PathChecks, local_paths_read_as_the_open_check_allows_them) {
  std::string const workspace = root_.string();
  struct Case {
    std::string path;
    std::optional<std::string> workspace;
    PathInfo expected;
  };
  // Naming "/" as the workspace does not open up the whole disk: /etc/hostname reads as missing
  // with it and without it.
  Case const cases[] = {
      {(home() / "elsewhere" / "b.txt").string(), std::nullopt, kFile},
      {" " + (root_ / "src").string() + " ", std::nullopt, kFolder},
      {(root_ / "src-link").string(), workspace, kFolder},
      {(home() / "elsewhere" / "gone.txt").string(), std::nullopt, kMissing},
      {"/etc/hostname", std::nullopt, kMissing},
      {"/etc/hostname", "/", kMissing},
      {"relative.txt", std::nullopt, kMissing},
      {"  ", workspace, kMissing},
  };
  for (auto const& c : cases)
    EXPECT_EQ(check_one_local(c.path, view_of(c.workspace)), c.expected) << "'" << c.path << "'";
}

TEST(PathInfoJson, writes_exists_then_type) {
  EXPECT_EQ(quillop::json::serialize(to_json(kFolder), quillop::json::Layout::compact,
                                     quillop::json::KeyOrder::as_given),
            R"({"exists":true,"type":"dir"})");
  EXPECT_EQ(quillop::json::serialize(to_json(kMissing), quillop::json::Layout::compact,
                                     quillop::json::KeyOrder::as_given),
            R"({"exists":false,"type":"file"})");
}

}  // namespace
}  // namespace quillop::workspace_files::check_paths
