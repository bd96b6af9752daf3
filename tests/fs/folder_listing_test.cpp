#include "fs/folder_listing.hpp"

#include "fs/unique_fd.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace quillop::fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::ScratchDir;
using test_support::write_file;

// Every entry's name and kind, as the listing gives them.
std::map<std::string, unsigned char> listed(FolderListing& listing) {
  std::map<std::string, unsigned char> entries;
  while (auto entry = listing.next()) {
    // The name must serve a system call as it stands.
    EXPECT_EQ(std::strlen(entry->name.data()), entry->name.size());
    entries.emplace(std::string(entry->name), entry->type);
  }
  return entries;
}

TEST(FolderListing, lists_every_entry_but_the_dots_by_name_or_through_the_folder_itself) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  stdfs::create_directory(dir / "folder");
  stdfs::create_symlink(dir / "file", dir / "link");

  auto by_name = FolderListing::open(AT_FDCWD, dir.path().c_str());
  ASSERT_TRUE(by_name.has_value());
  auto const entries = listed(*by_name);
  ASSERT_EQ(entries.size(), 3u);
  for (auto const& [name, type] : entries) {
    SCOPED_TRACE(name);
    // A file system that does not say the kind reports it as unknown, never as another kind.
    if (type == DT_UNKNOWN) continue;
    unsigned char const want = name == "file" ? DT_REG : name == "folder" ? DT_DIR : DT_LNK;
    EXPECT_EQ(type, want);
  }

  // "." lists a folder the caller holds open, through a descriptor of the listing's own.
  UniqueFd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  {
    auto itself = FolderListing::open(held.get(), ".");
    ASSERT_TRUE(itself.has_value());
    EXPECT_NE(itself->fd(), held.get());
    EXPECT_EQ(listed(*itself), entries);
  }
  struct stat info {};
  EXPECT_EQ(::fstat(held.get(), &info), 0) << "the caller's descriptor was closed with the listing";
}

TEST(FolderListing, opens_nothing_but_a_folder_and_says_why) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    char const* name;
    int error;
  };
  Case const cases[] = {{"file", ENOTDIR}, {"pipe", ENOTDIR}, {"missing", ENOENT}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(FolderListing::open(AT_FDCWD, (dir / c.name).c_str()).has_value());
    EXPECT_EQ(errno, c.error);
  }
}

}  // namespace
}  // namespace quillop::fs
