/*
 * Checks the helpers around a stored credential file: where it lies, how it is read, set aside
 * when damaged, removed, restricted to its owner and flushed. Expected failures come back as fixed
 * texts or as a log line, and a missing file is mostly an ordinary answer, not an error. The tests
 * work in scratch folders of their own, and changes to HOME last only for the block that makes
 * them.
 */
#include "fs/credential_file.hpp"

#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace quillop::fs::credential_file {
namespace {

namespace stdfs = std::filesystem;
using test_support::entries_of;
using test_support::ScratchDir;
using test_support::write_file;

// 2026-03-04T05:06:07.890Z
time::Instant const kStampTime = time::Instant(std::chrono::milliseconds(1772600767890));

TEST(CredentialFile, the_folder_comes_from_home_alone_and_the_lock_sits_beside_the_file) {
  {
    // This home does not exist, yet a folder is returned: the path is put together without looking
    // at the disk.
    test_support::ScopedVariable home("HOME", "/no/such/home");
    EXPECT_EQ(credentials_dir(), stdfs::path("/no/such/home/.quillop/credentials"));
  }
  {
    // An empty HOME counts as no home, so there is no folder to name.
    test_support::ScopedVariable home("HOME", "");
    EXPECT_EQ(credentials_dir(), std::nullopt);
  }
  EXPECT_EQ(lock_path_for("/a/credentials/quillop-account.json"),
            stdfs::path("/a/credentials/quillop-account.json.lock"));
}

TEST(CredentialFile, read_raw_tells_absent_from_unreadable) {
  ScratchDir dir;
  write_file(dir / "empty.json", "");
  write_file(dir / "text.json", "{\"a\":\"密\"}");
  // These bytes are not valid UTF-8, so the file can be opened but is refused as text. The length
  // is given explicitly.
  write_file(dir / "binary.json", std::string("\xff\xfe{", 3));
  stdfs::create_directory(dir / "folder.json");

  // Three outcomes are kept apart: no value for a missing file, a text for a readable one even
  // when it is empty, and an error for something that exists but cannot be read as text. A caller
  // can therefore tell a first use from a damaged file.
  EXPECT_EQ(read_raw(dir / "missing.json").value(), std::nullopt);
  EXPECT_EQ(read_raw(dir / "empty.json").value(), "");
  EXPECT_EQ(read_raw(dir / "text.json").value(), "{\"a\":\"密\"}");
  for (char const* name : {"binary.json", "folder.json"}) {
    auto read = read_raw(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), kReadFailed) << name;
  }
}

TEST(CredentialFile, quarantine_moves_the_damaged_file_aside_and_keeps_earlier_copies) {
  ScratchDir dir;
  // The stamp is UTC cut to whole seconds: 05:06:07.890 on 2026-03-04 becomes 20260304050607.
  EXPECT_EQ(quarantine_name("quillop-account", kStampTime), "quillop-account.corrupt-20260304050607.json");

  // With no file to move, there is no new path to report and nothing is created.
  EXPECT_EQ(quarantine_corrupt(dir / "quillop-account.json", "quillop-account", kStampTime), std::nullopt);
  EXPECT_TRUE(entries_of(dir.path()).empty());

  write_file(dir / "quillop-account.json", "first");
  auto first = quarantine_corrupt(dir / "quillop-account.json", "quillop-account", kStampTime);
  write_file(dir / "quillop-account.json", "second");
  // The same stamp gives the same name, which the first copy already holds, so this one gets the
  // suffix `-1` instead of replacing it.
  auto second = quarantine_corrupt(dir / "quillop-account.json", "quillop-account", kStampTime);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"quillop-account.corrupt-20260304050607.json",
                                                             "quillop-account.corrupt-20260304050607-1.json"}));
  EXPECT_EQ(test_support::read_file(*first), "first");
  EXPECT_EQ(test_support::read_file(*second), "second");

  // A link is moved itself; what it names stays where it is.
  write_file(dir / "target", "kept");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link.json").c_str()), 0);
  auto moved = quarantine_corrupt(dir / "link.json", "link", kStampTime);
  ASSERT_TRUE(moved);
  // is_symlink looks at the moved entry itself, so this shows that the link was renamed and not
  // replaced by a copy of its target.
  EXPECT_TRUE(stdfs::is_symlink(*moved));
  EXPECT_EQ(test_support::read_file(dir / "target"), "kept");
}

TEST(CredentialFile, remove_harden_and_flush_answer_their_fixed_texts) {
  ScratchDir dir;
  // The goal is that the file is absent, so removing one that never existed succeeds.
  EXPECT_TRUE(remove_file(dir / "missing.json"));
  write_file(dir / "file.json", "x");
  EXPECT_TRUE(remove_file(dir / "file.json"));
  EXPECT_FALSE(stdfs::exists(dir / "file.json"));
  // A folder under the file's name is refused with the fixed delete text, not treated as a missing
  // file.
  stdfs::create_directory(dir / "folder.json");
  auto folder = remove_file(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), kDeleteFailed);

  write_file(dir / "open.json", "x");
  ::chmod((dir / "open.json").c_str(), 0644);
  harden_permissions(dir / "open.json");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "open.json").c_str(), &info), 0);
  // Read and write for the owner are all that is left of 0644; the access of group and others is
  // gone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    test_support::LogCapture log;
    // Hardening returns nothing, so its failure shows only as a single warning that names the
    // path. The expected text stops at `error=`, before the system's own wording.
    harden_permissions(dir / "missing.json");
    EXPECT_EQ(log.count(log::LogLevel::warn, "[credential-file] failed to harden credential permissions path=" +
                                                 (dir / "missing.json").string() + " error="),
              1u);
  }

  EXPECT_TRUE(fsync_parent(dir.path()));
  // The argument is the folder to flush, not a file in it: `no-folder` fails although its own
  // parent exists.
  auto missing = fsync_parent(dir / "no-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kSyncFolderFailed);
}

}  // namespace
}  // namespace quillop::fs::credential_file
