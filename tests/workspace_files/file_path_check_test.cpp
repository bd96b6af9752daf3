/*
 * Checks which absolute paths the file commands may touch: a path comes back normalised, or a
 * refusal says which kind of protected folder it hit. The fixture builds a temporary home with
 * credential folders and links to them, so the refusals depend on where a path really leads and
 * not only on its spelling. The tests pass the home folder in explicitly, which lets them also try
 * a missing home and one reached through a link.
 */
#include "workspace_files/file_path_check.hpp"

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

namespace quillop::workspace_files {
namespace {

namespace fs = std::filesystem;

class FilePathCheck : public ::testing::Test {
 protected:
  FilePathCheck() {
    fs::create_directories(home() / ".ssh");
    fs::create_directories(home() / ".quillop" / "credentials");
    fs::create_directories(home() / "workspace" / "project");
    fs::create_symlink(home() / ".ssh", home() / "workspace" / "keys");
    fs::create_directories(folder_.path() / "real-home" / ".ssh");
    // A second home is prepared whose own path contains a link; only the linked-home test uses it.
    fs::create_symlink(folder_.path() / "real-home", folder_.path() / "linked-home");
  }
  fs::path home() const { return folder_.path() / "home"; }

  process::testing::TemporaryFolder folder_;
};

TEST_F(FilePathCheck, answers_the_normalised_path_or_the_refusal) {
  std::string const h = home().string();
  struct Case {
    std::string path;
    std::expected<fs::path, std::string> expected;
  };
  auto refused = [](std::string_view text) { return std::unexpected(std::string(text)); };
  // Surplus `..` steps stop at the root, so `/../..` gives `/`. `keys/id_ed25519.new` does not
  // exist, yet its folder `keys` leads to `.ssh` and is refused. `.sshkeys` and `/etcetera` pass
  // because they only share leading letters with a protected name.
  Case const cases[] = {
      {"relative/file.txt", refused(kPathMustBeAbsolute)},
      {"", refused(kPathMustBeAbsolute)},
      {h + "/workspace/../../../../../../etc/passwd", refused(kProtectedSystemDirectory)},
      {h + "/workspace/keys/id_ed25519.new", refused(kProtectedCredentialDirectory)},
      {"/proc/self/environ", refused(kProtectedSystemDirectory)},
      {"/proc/self", refused(kProtectedSystemDirectory)},
      {h + "/.quillop/credentials/token.json", refused(kProtectedCredentialDirectory)},
      {h + "/.ssh", refused(kProtectedCredentialDirectory)},
      {"/usr/local/share/x", refused(kProtectedSystemDirectory)},
      {"/var/folders/ab/T/x", refused(kProtectedSystemDirectory)},
      {h + "/Library/Keychains/login.keychain", refused(kProtectedSystemDirectory)},
      {h + "/workspace/project/./notes/../main.rs", fs::path(h + "/workspace/project/main.rs")},
      {h + "/.quillop/config.json", fs::path(h + "/.quillop/config.json")},
      {h, fs::path(h)},
      {h + "/.sshkeys", fs::path(h + "/.sshkeys")},
      {"/etcetera/file", fs::path("/etcetera/file")},
      {"/tmp/quillop-upload.txt", fs::path("/tmp/quillop-upload.txt")},
      {"/../..", fs::path("/")},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(validate_file_path(c.path, home()), c.expected) << c.path;
  }
}

TEST_F(FilePathCheck, without_a_home_folder_only_system_folders_are_refused) {
  // Credential folders are located relative to the home folder, so without one there is nothing to
  // compare `.ssh` with.
  EXPECT_TRUE(validate_file_path((home() / ".ssh/id").string(), std::nullopt).has_value());
  EXPECT_FALSE(validate_file_path("/etc/hosts", std::nullopt).has_value());
}

TEST_F(FilePathCheck, a_home_reached_through_a_link_still_protects_its_credentials) {
  fs::path const linked = folder_.path() / "linked-home";
  // The path resolves to `real-home/.ssh/id`, while the home is given as `linked-home`. Comparing
  // the resolved path with the unresolved home would miss the match.
  fs::create_symlink(linked / ".ssh", home() / "workspace" / "other-keys");
  EXPECT_EQ(validate_file_path((home() / "workspace/other-keys/id").string(), linked),
            std::unexpected(std::string(kProtectedCredentialDirectory)));
}

TEST_F(FilePathCheck, reject_blacklisted_path_compares_whole_components) {
  EXPECT_FALSE(reject_blacklisted_path("/etc", home()).has_value());
  EXPECT_TRUE(reject_blacklisted_path("/etc2/x", home()).has_value());
  EXPECT_TRUE(reject_blacklisted_path(home() / ".gnupgx", home()).has_value());
  // The protected entry spans two components, `.config/op`, and covers what lies below it.
  EXPECT_EQ(reject_blacklisted_path(home() / ".config/op/x", home()),
            std::unexpected(std::string(kProtectedCredentialDirectory)));
}

}  // namespace
}  // namespace quillop::workspace_files
