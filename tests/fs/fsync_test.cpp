/*
 * Flushes a file and a folder through the runtime and checks the exact error text for a missing
 * path, both there and in the blocking variant.
 */
#include "fs/fsync.hpp"

#include "runtime/runtime.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

namespace quillop::fs {
namespace {

TEST(FsyncPath, flushes_files_and_folders_on_the_blocking_pool_and_words_its_errors_by_target) {
  test_support::ScratchDir dir;
  test_support::write_file(dir / "f", "x");
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // Waits for each flush to finish, so the checks below can treat the asynchronous call as a plain
  // one.
  auto fsync = [&](std::string path, FsyncTarget target) {
    return runtime.block_on(fsync_path(runtime, std::move(path), target));
  };
  EXPECT_TRUE(fsync((dir / "f").string(), FsyncTarget::file));
  EXPECT_TRUE(fsync(dir.path().string(), FsyncTarget::directory));
  auto const missing = (dir / "missing").string();
  // The same missing path is used throughout, so only the target decides between "dir" and "file"
  // in the message.
  EXPECT_EQ(test_support::error_of(fsync(missing, FsyncTarget::directory)),
            "[config-io] Cannot open dir for fsync: No such file or directory");
  EXPECT_EQ(test_support::error_of(fsync(missing, FsyncTarget::file)),
            "[config-io] Cannot open file for fsync: No such file or directory");
  EXPECT_EQ(test_support::error_of(fsync_path_blocking(missing, FsyncTarget::file)),
            "[config-io] Cannot open file for fsync: No such file or directory");
}

}  // namespace
}  // namespace quillop::fs
