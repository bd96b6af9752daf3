/*
 * Checks what make_private_folder does with a place that is missing, already a folder, a link to
 * one, or a regular file. The table test builds each layout in its own scratch folder, calls the
 * function on "a/place" and then compares the result, the fault and the mode. Refusals have their
 * mode checked too, since a refused place must stay as it was.
 */
#include "fs/private_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/scratch.hpp"

namespace quillop::fs {
namespace {

// A user this test is not (the tests run as root); 65534 is the system's "nobody".
constexpr uid_t kOtherUser = 65534;

// stat follows links, so a link answers with its target's mode. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits. If stat fails, the zeroed struct makes the
// answer 0.
mode_t mode_of(std::filesystem::path const& path) {
  struct stat found {};
  EXPECT_EQ(::stat(path.c_str(), &found), 0) << path;
  return found.st_mode & 07777;
}

// Fails if the folder is already there, because create_directories is true only when it made
// something. The mode is set by chmod, as the umask would cut a mode given at creation; a group of
// -1 leaves the group alone. A failed assertion ends only this helper, not the calling test.
void make_folder(std::filesystem::path const& path, mode_t mode, uid_t owner) {
  ASSERT_TRUE(std::filesystem::create_directories(path));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

TEST(PrivateFolder, makes_or_tightens_this_users_folder_and_refuses_anyone_elses) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  uid_t const me = ::geteuid();
  struct Case {
    std::string name;
    // Lays out what is at "place" inside the scratch folder.
    std::function<void(std::filesystem::path const& root)> lay_out;
    std::optional<uid_t> refused_owner;  // none: accepted and 0700 afterwards
    mode_t mode_after;                   // what "place" (or its link's target) has afterwards
  };
  std::vector<Case> const cases{
      {"missing, with a missing parent", [](auto const&) {}, std::nullopt, 0700},
      {"this user's, open to all",
       [&](auto const& root) { make_folder(root / "a" / "place", 0777, me); }, std::nullopt, 0700},
      {"this user's, readable by others",
       [&](auto const& root) { make_folder(root / "a" / "place", 0755, me); }, std::nullopt, 0700},
      {"another user's",
       [](auto const& root) { make_folder(root / "a" / "place", 0700, kOtherUser); }, kOtherUser, 0700},
      {"another user's, open to all",
       [](auto const& root) { make_folder(root / "a" / "place", 0777, kOtherUser); }, kOtherUser, 0777},
      {"a link to this user's folder",
       [&](auto const& root) {
         // Starting from 0750, the expected 0700 shows that the target behind the link was
         // tightened.
         make_folder(root / "target", 0750, me);
         std::filesystem::create_directories(root / "a");
         std::filesystem::create_directory_symlink(root / "target", root / "a" / "place");
       },
       std::nullopt, 0700},
      {"a link to another user's folder",
       [](auto const& root) {
         make_folder(root / "target", 0755, kOtherUser);
         // The link's parent has to exist first, since the target lies outside "a".
         std::filesystem::create_directories(root / "a");
         std::filesystem::create_directory_symlink(root / "target", root / "a" / "place");
       },
       kOtherUser, 0755},
  };
  for (auto const& c : cases) {
    // A new folder for each case, because the layouts reuse the same names.
    test_support::ScratchDir scratch;
    c.lay_out(scratch.path());
    auto const place = scratch / "a" / "place";
    auto const made = make_private_folder(place);
    if (c.refused_owner) {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().kind, PrivateFolderFault::Kind::foreign) << c.name;
      EXPECT_EQ(made.error().owner, *c.refused_owner) << c.name;
    } else {
      // The message is evaluated only when the expectation fails, so error() is not read from a
      // success.
      EXPECT_TRUE(made) << c.name << ": " << made.error().error.message();
    }
    EXPECT_EQ(mode_of(place), c.mode_after) << c.name;
  }
}

TEST(PrivateFolder, a_file_in_its_place_is_a_failure_that_changes_nothing) {
  test_support::ScratchDir scratch;
  auto const place = scratch / "place";
  { std::FILE* file = std::fopen(place.c_str(), "w"); ASSERT_NE(file, nullptr); std::fclose(file); }
  // A mode set outright, whatever the umask, so that the check at the end can tell an untouched
  // file from a tightened one.
  ASSERT_EQ(::chmod(place.c_str(), 0644), 0);
  auto const made = make_private_folder(place);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, PrivateFolderFault::Kind::failed);
  EXPECT_EQ(made.error().error, std::errc::not_a_directory);
  EXPECT_EQ(mode_of(place), 0644u);
}

}  // namespace
}  // namespace quillop::fs
