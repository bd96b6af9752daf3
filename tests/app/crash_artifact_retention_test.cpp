/*
 * Checks the sweep that keeps a folder of crash logs within limits on age, file size, file count
 * and total size. Each test fills a fresh folder with files of chosen size and age, runs the sweep
 * at a fixed moment and compares the returned counts with the files that are left. The limits are
 * seen only through their effects, so the sizes and ages sit on or near them.
 */
#include "app/crash_artifact_retention.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace quillop::app::crash_artifact_retention {
namespace {

using Clock = std::filesystem::file_time_type::clock;
using namespace std::chrono_literals;

struct CrashFolder {
  CrashFolder() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quillop-crash-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~CrashFolder() { std::filesystem::remove_all(path); }

  // A sparse file of `size` bytes, modified `age` before `now`.
  void add(std::string const& name, std::uint64_t size, std::chrono::seconds age) const {
    std::ofstream(path / name).close();
    std::filesystem::resize_file(path / name, size);
    // Set last, because creating and resizing the file would each reset its modification time to
    // the present.
    std::filesystem::last_write_time(path / name, now - age);
  }
  bool has(std::string const& name) const { return std::filesystem::exists(path / name); }

  std::filesystem::path path;
  // Taken once and also passed to the sweep, so a file's age is exact and does not grow while the
  // test runs.
  Clock::time_point now = Clock::now();
};

constexpr std::uint64_t mib = 1024 * 1024;

// Starting at 100 keeps the numbers at three digits for the indexes used here, so name order
// matches index order.
std::string fmt_name(int i) { return "crash-" + std::to_string(100 + i) + ".log"; }

TEST(CrashRetention, deletes_by_age_and_size_with_the_exact_limits) {
  CrashFolder folder;
  folder.add("old.log", 10 * 1024, 31 * 24h);
  // 2,592,000 seconds are 30 times 86,400, so this file sits exactly on the age limit and stays;
  // the one of 31 days goes.
  folder.add("exactly-thirty-days.log", 10 * 1024, 2'592'000s);
  folder.add("huge-and-old.log", 60 * mib, 40 * 24h);
  folder.add("exactly-fifty.log", 50 * mib, 1h);
  folder.add("future.log", 1, -1h);
  // A file that breaks both limits is counted once, as oversized, which leaves old.log as the
  // single deletion by age. The three survivors add up to 10,240 + 52,428,800 + 1 bytes.
  auto report = sweep_crash_artifacts(folder.path, {}, folder.now);
  EXPECT_EQ(report, (SweepReport{.scanned = 5, .age_deleted = 1, .oversized_deleted = 1, .budget_deleted = 0,
                                 .remaining = 3, .remaining_bytes = 10 * 1024 + 50 * mib + 1}));
  EXPECT_FALSE(folder.has("old.log"));
  EXPECT_FALSE(folder.has("huge-and-old.log"));
  EXPECT_TRUE(folder.has("exactly-thirty-days.log"));
}

TEST(CrashRetention, touches_only_regular_files_named_dot_log) {
  CrashFolder folder;
  for (auto const* name : {"a.LOG", "b.txt", "c", "d.log.gz"}) folder.add(name, 1, 400 * 24h);
  std::filesystem::create_directory(folder.path / "dir.log");
  folder.add("target", 1, 400 * 24h);
  std::filesystem::create_symlink(folder.path / "target", folder.path / "link.log");
  auto report = sweep_crash_artifacts(folder.path, {}, folder.now);
  // Equality with an empty report means that these entries are not even counted as scanned, though
  // the files are 400 days old.
  EXPECT_EQ(report, SweepReport{});
  for (auto const* name : {"a.LOG", "b.txt", "c", "d.log.gz", "dir.log", "link.log", "target"}) EXPECT_TRUE(folder.has(name)) << name;
}

TEST(CrashRetention, the_budget_removes_the_oldest_first_and_breaks_ties_by_name) {
  CrashFolder folder;
  for (int i = 0; i < 23; ++i) folder.add(fmt_name(i), 100, std::chrono::seconds(1000 - i));
  folder.add("tie-b.log", 100, 5000s);
  folder.add("tie-a.log", 100, 5000s);
  auto report = sweep_crash_artifacts(folder.path, {}, folder.now);
  // 25 files shrink to 20. The two aged 5000 seconds go first, then indexes 0 to 2, aged 1000, 999
  // and 998 seconds.
  EXPECT_EQ(report.budget_deleted, 5u);
  EXPECT_EQ(report.remaining, 20u);
  EXPECT_FALSE(folder.has("tie-a.log"));
  EXPECT_FALSE(folder.has("tie-b.log"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(folder.has(fmt_name(i))) << i;
  EXPECT_TRUE(folder.has(fmt_name(3)));
}

TEST(CrashRetention, the_total_size_budget_holds_and_a_missing_folder_gives_zeros) {
  CrashFolder folder;
  // Each file is under the 50 MiB limit for a single file, but five make 225 MiB. Removing the
  // oldest brings the total to 180 MiB, and the sweep stops there.
  for (int i = 0; i < 5; ++i) folder.add(fmt_name(i), 45 * mib, std::chrono::seconds(100 - i));
  auto report = sweep_crash_artifacts(folder.path, {}, folder.now);
  EXPECT_EQ(report.budget_deleted, 1u);
  EXPECT_EQ(report.remaining, 4u);
  EXPECT_EQ(report.remaining_bytes, 180 * mib);
  EXPECT_FALSE(folder.has(fmt_name(0)));
  EXPECT_EQ(sweep_crash_artifacts(folder.path / "missing", {}, folder.now), SweepReport{});
}

}  // namespace
}  // namespace quillop::app::crash_artifact_retention
